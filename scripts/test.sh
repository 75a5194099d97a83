#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# Usage: bash scripts/test.sh
# BUILD_JOBS: parallel build and test jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The test harness talks to loopback servers only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
jobs="${BUILD_JOBS:-$(nproc)}"
# AGENT_ODR_CHECK: the agent is linked through LTO, which fails on two
# different types under one name.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_ODR_CHECK=ON >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 900
