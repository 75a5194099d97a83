#!/usr/bin/env bash
# Resident memory of the running agent around maximal "/api/update" bodies:
# one body of empty records just under the 8 MiB bound ([{},{},...], some
# 2.8 million records), then four such bodies at once.
#
#   bash bench/push/run_push_bench.sh
#
# BENCH_BUILD_DIR: build directory (default build/); AGENT_BIN: the agent
# binary to measure (default the build's); BUILD_JOBS: build jobs.
# Prints VmRSS before, VmRSS after and VmHWM (peak) of the agent, and the
# answers.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${BENCH_BUILD_DIR:-$root/build}"
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target agent demo_env demo_config >/dev/null
agent_bin="${AGENT_BIN:-$build/agent/agent}"

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="$(mktemp -d "${TMPDIR:-/tmp}/push_bench_XXXXXX")"
ENV_PID="" AGENT_PID="" ZK_PID=""
cleanup() {
  trap - EXIT INT TERM
  demo_stop "$AGENT_PID" agent 10
  demo_stop_env
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status_mib() { # <pid> <field>
  awk -v f="$2:" '$1 == f { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

demo_start_env "$build" "$work"
port="$(demo_free_port)"
cfg="$work/cfg.json"
# The API listens on ip and on 127.0.0.1: ip must be another address.
demo_write_config "$build" "$work" "$cfg" 'ip="127.0.0.2"' 'http.enabled=true' "http.listen_port=$port"
demo_start_agent "$agent_bin" "$work" "$cfg"
demo_wait_agent_started "$work" 60
sleep 3

body="$work/body.json"
awk 'BEGIN { n = int((8 * 1048576 - 3) / 3); printf "["; for (i = 0; i < n; i++) printf (i ? ",{}" : "{}"); printf "]" }' >"$body"
echo "body: $(stat -c %s "$body") bytes; agent $agent_bin"

post() { curl -s -o "$1" -w '%{http_code}' --data-binary @"$body" "http://127.0.0.1:$port/api/update"; }

echo "before:        VmRSS $(status_mib "$AGENT_PID" VmRSS) MiB  VmHWM $(status_mib "$AGENT_PID" VmHWM) MiB"
code="$(post "$work/answer.0")"
echo "one body:      VmRSS $(status_mib "$AGENT_PID" VmRSS) MiB  VmHWM $(status_mib "$AGENT_PID" VmHWM) MiB  answer $code $(cat "$work/answer.0")"
pids=()
for i in 1 2 3 4; do
  post "$work/answer.$i" >"$work/code.$i" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
echo "four at once:  VmRSS $(status_mib "$AGENT_PID" VmRSS) MiB  VmHWM $(status_mib "$AGENT_PID" VmHWM) MiB  answers $(for f in "$work"/code.*; do printf '%s ' "$(cat "$f")"; done)"
