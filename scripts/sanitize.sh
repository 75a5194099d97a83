#!/usr/bin/env bash
# The whole test suite built with the address (leaks included) and
# undefined-behaviour sanitizers, in a build directory of its own, run as
# scripts/test.sh runs it. Every test binary, and the agent binary that the
# binary and end-to-end tests start, is the sanitized one. Any sanitizer
# report fails the run, also one from a process whose test passed: reports go
# to files in build-asan/sanitizer-reports/ that are checked at the end.
#
#   bash scripts/sanitize.sh [ctest arguments, e.g. -R json]
#
# SANITIZE_BUILD_DIR: build directory (default build-asan/); BUILD_JOBS:
# build and test jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh
# The test harness talks to loopback servers only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
jobs="${BUILD_JOBS:-$(nproc)}"
build="${SANITIZE_BUILD_DIR:-$root/build-asan}"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Unoptimised: what inlining hides in the release build (two types under one
# name sharing template code, for one) shows here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=ON -DAGENT_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports of every process go to $reports/asan.<pid> (address and leak
# reports) and $reports/ubsan.<pid> (undefined behaviour). halt_on_error and
# the build's -fno-sanitize-recover make the first report end its process.
common="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="log_path=$reports/asan:$common:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:$common"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 2700 "$@") || status=$?

shopt -s nullglob
found=("$reports"/asan.* "$reports"/ubsan.*)
if [ "${#found[@]}" -gt 0 ]; then
  echo "sanitizer: ${#found[@]} report(s):" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then echo "sanitizer: no report"; fi
exit "$status"
