#!/usr/bin/env bash
# The local API of a running agent under load: requests per second of GET
# /api/version and POST /api/update (wrk, 4 and 64 connections, kept alive),
# resident memory while a 300 MiB body is declared or streamed (and while an
# 8 MiB one, at the bound, is read whole), and thread
# count, descriptors and /api/version latency with 2,000 idle connections.
#
#   bash bench/http/run_http_bench.sh [agent binary]     (default build/agent/agent)
#
# Needs wrk on the PATH (apt-get install wrk; measurement only). The agent
# runs against the local stand-in (ZooKeeper and the central service), with
# the API on and `ip` set to this host's first address, inside a private mount
# namespace with a tmpfs over /sys/fs/cgroup. BENCH_SECONDS: seconds per wrk
# run (default 10); BENCH_BUILD_DIR: build directory (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
secs="${BENCH_SECONDS:-10}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${BENCH_BUILD_DIR:-$root/build}"
cmake --build "$build" -j "${BUILD_JOBS:-3}" --target agent demo_env demo_config http_load >/dev/null
agent_bin="${1:-$build/agent/agent}"

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="$(mktemp -d "${TMPDIR:-/tmp}/http_bench_XXXXXX")"
ENV_PID="" AGENT_PID="" ZK_PID=""
cleanup() {
  trap - EXIT INT TERM
  demo_stop "$AGENT_PID" agent 10
  demo_stop_env
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$(demo_free_port)"
host_ip="$(hostname -I | awk '{ print $1 }')"

demo_start_env "$build" "$work"
cfg="$work/cfg.json"
demo_write_config "$build" "$work" "$cfg" "ip=\"$host_ip\"" 'http.enabled=true' "http.listen_port=$port"
demo_start_agent "$agent_bin" "$work" "$cfg"
demo_wait_agent_started "$work" 60
url="http://127.0.0.1:$port"
for i in $(seq 1 100); do curl -fsS "$url/api/version" >/dev/null 2>&1 && break; sleep 0.1; done

echo "bench: $agent_bin, API on 127.0.0.1:$port and $host_ip:$port, $(nproc) cpus, descriptor limit $(ulimit -n)"
echo "bench: idle agent: threads $(awk '$1 == "Threads:" { print $2 }' "/proc/$AGENT_PID/status")"

cat >"$work/update.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '[{"Metric":"bench.http.update","Endpoint":"bench-host","Value":1.5,"Timestamp":1700000000}]'
LUA
for c in 4 64; do
  t=$((c < 4 ? c : 4))
  out=$(wrk -t"$t" -c"$c" -d"${secs}s" "$url/api/version")
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  lat=$(echo "$out" | awk '$1 == "Latency" { print $2 }')
  echo "bench: GET /api/version, $c connections: $rps requests/s, mean latency $lat"
  out=$(wrk -t"$t" -c"$c" -d"${secs}s" -s "$work/update.lua" "$url/api/update")
  rps=$(echo "$out" | awk '/Requests\/sec/ { print $2 }')
  lat=$(echo "$out" | awk '$1 == "Latency" { print $2 }')
  non2xx=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
  echo "bench: POST /api/update, $c connections: $rps requests/s, mean latency $lat (non-2xx answers: ${non2xx:-0})"
done

"$build/bench/http/http_load" big "$port" GET /api/version 300 declared "$AGENT_PID"
# No POST route at this path.
"$build/bench/http/http_load" big "$port" POST /api/version 300 declared "$AGENT_PID"
"$build/bench/http/http_load" big "$port" POST /api/version 300 chunked "$AGENT_PID"
"$build/bench/http/http_load" big "$port" POST /api/update 300 declared "$AGENT_PID"
"$build/bench/http/http_load" big "$port" POST /api/update 300 chunked "$AGENT_PID"
# Bodies at the bound, read whole (and refused by the route as no JSON).
"$build/bench/http/http_load" big "$port" POST /api/update 8 declared "$AGENT_PID"
"$build/bench/http/http_load" big "$port" POST /api/update 8 chunked "$AGENT_PID"
"$build/bench/http/http_load" idle "$port" 2000 "$AGENT_PID" 5
echo "bench: after the idle connections closed: threads $(awk '$1 == "Threads:" { print $2 }' "/proc/$AGENT_PID/status")"
if kill -0 "$AGENT_PID" 2>/dev/null; then echo "bench: the agent is still running"; else echo "bench: the agent ENDED"; fi
