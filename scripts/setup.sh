#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libzookeeper-mt-dev zookeeper
  rapidjson-dev libcpp-httplib-dev prometheus-cpp-dev
  libre2-dev libpcre2-dev uuid-dev libssl-dev zlib1g-dev
  libgoogle-perftools-dev
  googletest libgmock-dev libgtest-dev libbenchmark-dev nlohmann-json3-dev librapidcheck-dev
  default-jre-headless netcat-openbsd procps util-linux iproute2 curl
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
