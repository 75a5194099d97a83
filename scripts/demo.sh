#!/usr/bin/env bash
# The local demo: installs what is needed, builds, starts a throw-away
# ZooKeeper and the stand-in of the central service (registered as the
# transfer and heartbeat node), then the agent with a demo configuration in
# which every collector group runs every 5 seconds, and prints one short line
# per batch the stand-in receives (records per collector group, CPU usage,
# memory used percent, load, bytes in and out, values of no collector group
# by name); the whole records go to records.jsonl in the work directory. The
# agent's local API listens on 127.0.0.1 only; once the first batch has
# arrived, two commands to try it are printed (a push through the agent, a
# look at its statistics). Ctrl-C stops everything it started.
#
#   bash scripts/demo.sh
#
# DEMO_WORK_DIR: work directory (default: a new directory under $TMPDIR or /tmp, kept
# afterwards for its log files). DEMO_SECONDS: stop by itself after so many
# seconds (default: run until Ctrl-C). DEMO_BUILD_DIR: build directory
# (default build/). BUILD_JOBS: parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh
# Everything here talks over loopback only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${DEMO_BUILD_DIR:-$root/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" --target agent demo_env demo_config

# shellcheck source=../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="${DEMO_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/agent_demo_XXXXXX")}"
mkdir -p "$work"
ENV_PID="" AGENT_PID="" TAIL_PID="" ZK_PID=""

cleanup() {
  trap - EXIT INT TERM
  echo
  echo "demo: stopping"
  demo_stop "$AGENT_PID" agent 10
  [ -n "$AGENT_PID" ] && echo "demo: agent ended ($(describe_status "$STOP_STATUS"))"
  demo_stop "$TAIL_PID" tail 2
  demo_stop_env
  echo "demo: everything stopped; the agent's files are in $work (log/, agent.out, records.jsonl)"
}
describe_status() {
  local st="$1"
  if [ "$st" -gt 128 ]; then echo "signal $((st - 128))"; else echo "status $st"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

agent_bin="$build/agent/agent"
records="$work/records.jsonl"
echo "demo: starting ZooKeeper and the central stand-in"
# The stand-in hands out the agent itself as the watched process, its own
# port as the watched port and one kernel-log rule, so that those collectors
# report too.
demo_start_env "$build" "$work" --summary --records "$records" \
  --watch-process "$agent_bin" --watch-port central --klog-rule 'oom=Out of memory|oom-kill'
echo "demo: ZooKeeper at $ZK_CONNECT, central stand-in at $CENTRAL_ADDR"
echo "demo: registered under /vigil/transfer and /vigil/heartbeat"

cfg="$work/cfg.json"
# The local API on 127.0.0.1 only. The mini-host relay listens on its fixed
# address 10.254.254.254 at the same port; on a host that holds that address
# the relay would face the network, so the API stays off there.
api_port="$(demo_api_port)"
if demo_relay_address_local; then
  echo "demo: this host can bind the mini-host relay's address 10.254.254.254, where the relay would face the network: the local API stays off"
  api_port=""
fi
demo_write_demo_config "$build" "$work" "$cfg" "$api_port"
demo_start_agent "$agent_bin" "$work" "$cfg"
echo "demo: agent started (pid $AGENT_PID, $AGENT_MODE), configuration $cfg"
demo_wait_agent_started "$work" 60
echo "demo: agent up at $(date +%H:%M:%S); every collector group every 5 s, batches every 5 s (every group within about 30 s)"
[ -n "$api_port" ] && echo "demo: local API on 127.0.0.1:$api_port (loopback only)"
echo "demo: one line per received batch follows (records per group | headline values | values of no collector group); whole records in $records"
echo "demo: Ctrl-C stops everything"

# Only what arrives from now on: the set-up lines were summarised above. The
# first batch is shown here, then the commands to try, then the rest as it
# comes.
shown=$(wc -l <"$work/demo_env.out")

start=$SECONDS
while :; do
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then
    echo "demo: the agent ended by itself; its output:"
    tail -n 20 "$work/agent.out"
    exit 1
  fi
  if ! kill -0 "$ENV_PID" 2>/dev/null; then
    echo "demo: demo_env ended by itself"
    exit 1
  fi
  if [ -z "$TAIL_PID" ] && [ "$(wc -l <"$work/demo_env.out")" -gt "$shown" ]; then
    upto=$(wc -l <"$work/demo_env.out")
    sed -n "$((shown + 1)),${upto}p" "$work/demo_env.out"
    if [ -n "$api_port" ]; then
      echo "demo: try the local API from another shell: a pushed value shows in a line of its own, then the agent's statistics"
      demo_try_commands "$agent_bin" "$cfg" "$api_port" | sed 's/^/  /'
    fi
    setsid tail -n +$((upto + 1)) -f --pid="$ENV_PID" "$work/demo_env.out" &
    TAIL_PID=$!
  fi
  if [ -n "${DEMO_SECONDS:-}" ] && [ $((SECONDS - start)) -ge "$DEMO_SECONDS" ]; then
    exit 0
  fi
  if [ -z "$TAIL_PID" ]; then sleep 0.2; else sleep 1; fi
done
