#!/usr/bin/env bash
# Resident memory and CPU time of the agent running against the local
# stand-in with the demo intervals (CPU every 5 s, batches every 5 s), beside
# the baseline program agent_baseline (the same libraries, the same kinds of
# threads, no monitoring work), measured the same way.
#
#   bash bench/agent/run_agent_bench.sh [seconds]     (default 60, or BENCH_SECONDS)
#
# BENCH_BUILD_DIR: build directory (default build/); BUILD_JOBS: build jobs.
# Prints, for each program: VmHWM (peak resident), VmRSS at the end, the
# largest VmRSS sampled each second, threads, and CPU seconds per minute
# (user + system: over the whole run, start-up included, and after a warm-up).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
secs="${1:-${BENCH_SECONDS:-60}}"
case "$secs" in '' | *[!0-9]*) echo "seconds must be a whole number" >&2; exit 2 ;; esac
[ "$secs" -ge 5 ] || { echo "seconds must be at least 5" >&2; exit 2; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${BENCH_BUILD_DIR:-$root/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target agent demo_env demo_config agent_baseline >/dev/null

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="$(mktemp -d "${TMPDIR:-/tmp}/agent_bench_XXXXXX")"
ENV_PID="" AGENT_PID="" BASE_PID="" ZK_PID=""
cleanup() {
  trap - EXIT INT TERM
  demo_stop "$AGENT_PID" agent 10
  demo_stop "$BASE_PID" agent_baseline 10
  demo_stop_env
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clk_tck="$(getconf CLK_TCK)"

status_kb() { # <pid> <field>: a "kB" figure of /proc/<pid>/status
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null
}
cpu_ticks() { # <pid>: user + system clock ticks (fields 14 and 15 of stat)
  sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'
}

# measure <name> <pid>: samples the process each second for $secs seconds and
# prints its figures.
measure() {
  local name="$1" pid="$2" max_rss=0 rss hwm end_rss ticks threads elapsed t0 t1 tw ticks_w
  local warm=$((secs < 20 ? secs / 2 : 10)) i
  t0=$(date +%s.%N)
  for i in $(seq 1 "$secs"); do
    sleep 1
    if [ "$i" -eq "$warm" ]; then
      tw=$(date +%s.%N)
      ticks_w=$(cpu_ticks "$pid")
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name ended during the measurement; its output:" >&2
      tail -n 20 "$work/$name.out" >&2
      return 1
    fi
    rss=$(status_kb "$pid" VmRSS)
    [ "${rss:-0}" -gt "$max_rss" ] && max_rss=$rss
  done
  hwm=$(status_kb "$pid" VmHWM)
  end_rss=$(status_kb "$pid" VmRSS)
  threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$pid/status")
  ticks=$(cpu_ticks "$pid")
  t1=$(date +%s.%N)
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  # The whole run counts from the start of the process, just before t0; the
  # steady state from the end of the warm-up.
  awk -v n="$name" -v h="$hwm" -v e="$end_rss" -v m="$max_rss" -v th="$threads" -v t="$ticks" -v hz="$clk_tck" \
    -v el="$elapsed" -v tw="$tw" -v t1="$t1" -v tkw="$ticks_w" -v w="$warm" 'BEGIN {
      printf "%-15s VmHWM %6.1f MiB  VmRSS(end) %6.1f MiB  VmRSS(max sampled) %6.1f MiB  threads %3d\n", n, h / 1024, e / 1024, m / 1024, th
      printf "%-15s CPU %.3f s/min over the whole run, %.3f s/min after the first %d s\n", "", (t / hz) * 60 / el, ((t - tkw) / hz) * 60 / (t1 - tw), w
    }'
  echo "$hwm $end_rss $threads" >"$work/$name.kb"
}

demo_start_env "$build" "$work"
cfg="$work/cfg.json"
demo_write_config "$build" "$work" "$cfg"

echo "bench: $secs s each, ZooKeeper $ZK_CONNECT, stand-in $CENTRAL_ADDR, $(nproc) cpus"
demo_start_agent "$build/agent/agent" "$work" "$cfg"
echo "bench: agent run: $AGENT_MODE"
measure agent "$AGENT_PID"
demo_stop "$AGENT_PID" agent 10
AGENT_PID=""
records=$(grep -o 'records=[0-9]*' "$work/demo_env.out" | awk -F= '{ s += $2 } END { print s + 0 }')
echo "bench: the stand-in received $records records from the agent"

read -r _ _ agent_threads <"$work/agent.kb"
setsid "$build/bench/agent/agent_baseline" --zk "$ZK_CONNECT" --transfer "$CENTRAL_ADDR" --period 5 --threads "$agent_threads" >"$work/agent_baseline.out" 2>&1 &
BASE_PID=$!
measure agent_baseline "$BASE_PID"
demo_stop "$BASE_PID" agent_baseline 10
BASE_PID=""

read -r a_hwm a_rss _ <"$work/agent.kb"
read -r b_hwm b_rss _ <"$work/agent_baseline.kb"
awk -v ah="$a_hwm" -v ar="$a_rss" -v bh="$b_hwm" -v br="$b_rss" 'BEGIN {
  printf "agent - baseline: VmHWM %+.1f MiB, VmRSS(end) %+.1f MiB\n", (ah - bh) / 1024, (ar - br) / 1024
}'
