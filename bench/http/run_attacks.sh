#!/usr/bin/env bash
# One caller against the others on a running agent (attacks.py): 9 bodies
# holding 1.2 MB each and trickling (Host x, then Host 127.0.0.1; sent with
# the head, then after it), 300 slow
# bodies, 300 slow heads (loopback), and 64 idle connections to the host's
# own address; prints each probe's status and latency and the agent's idle
# thread count.
#
#   bash bench/http/run_attacks.sh [agent binary]     (default build/agent/agent)
#
# The agent runs as in run_http_bench.sh: the local stand-in, `ip` this
# host's first address, a private mount namespace with a tmpfs over
# /sys/fs/cgroup. ATTACK_SECONDS: seconds per attack (default 28);
# BENCH_BUILD_DIR: build directory of the stand-in (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${BENCH_BUILD_DIR:-$root/build}"
cmake --build "$build" -j "${BUILD_JOBS:-3}" --target agent demo_env demo_config >/dev/null
agent_bin="${1:-$build/agent/agent}"

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="$(mktemp -d /tmp/http_attacks_XXXXXX)"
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
for i in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/api/version" >/dev/null 2>&1 && break; sleep 0.1; done
sleep 6  # start-up's own threads settle
echo "attacks: $agent_bin, API on 127.0.0.1:$port and $host_ip:$port"
echo "attacks: idle agent: threads $(ls /proc/"$AGENT_PID"/task | wc -l)"
a=bench/http/attacks.py
python3 $a 127.0.0.1 "$port" bodies x
sleep 3
python3 $a 127.0.0.1 "$port" bodies 127.0.0.1
sleep 3
python3 $a 127.0.0.1 "$port" bodies x split
sleep 3
python3 $a 127.0.0.1 "$port" bodies 127.0.0.1 split
sleep 3
python3 $a 127.0.0.1 "$port" slowbodies
sleep 3
python3 $a 127.0.0.1 "$port" slowheads
sleep 3
python3 $a "$host_ip" "$port" idle "$host_ip"
sleep 8
echo "attacks: idle agent after the attacks: threads $(ls /proc/"$AGENT_PID"/task | wc -l)"
if kill -0 "$AGENT_PID" 2>/dev/null; then echo "attacks: the agent is still running"; else echo "attacks: the agent ENDED"; fi
