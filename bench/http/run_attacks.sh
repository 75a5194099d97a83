#!/usr/bin/env bash
# One caller against the others on a running agent (attacks.py); prints each
# probe's status and latency, the agent's resident memory where it matters,
# and its thread count.
#
#   bash bench/http/run_attacks.sh [agent binary]     (default build/agent/agent)
#
# The attacks, in order (ATTACKS: a blank-separated subset, default all):
#   bodies       9 bodies holding 1.2 MB each and trickling (Host x, then Host
#                127.0.0.1; sent with the head, then after it)
#   slowbodies   300 slow bodies;  slowheads  300 slow heads (loopback)
#   idle         64 idle connections to the host's own address
#   keptalive    256 kept-alive connections asking every 0.8 s
#   validbodies  9 connections posting valid 8 MiB pushes back to back, with
#                small pushes and `agent -u` as probes, and the agent's
#                resident memory during and 10 s after
#   partialheads 4,000 connections sending 40 bytes of a head, then nothing
#   sharedheads  256 remote addresses holding one slow head each; probes from
#                a fresh one to the host address and to the relay
#   remotekept   four remote addresses x 64 kept-alive connections asking
#                every 0.8 s, on the host address
#   honest       a 200 kB push at 25 kB/s beside 255 tricklers at 30 kB/s
#   refused      (the agent started again with its log file a pipe nobody
#                reads) 3,000 pushes the route refuses and logs; probes push
#                and relay /upload
#
# Where network namespaces can be made (root, iproute2), everything runs in
# one of the script's own (the stand-in, the agent with `ip` 10.204.0.1 and
# the relay's address 10.254.254.254), and remote callers come from a second
# one joined to it by a veth pair; this machine's own network is not touched.
# Otherwise the remote attacks are left out and `ip` is this host's first
# address. The agent runs as in run_http_bench.sh: the local stand-in, a
# private mount namespace with a tmpfs over /sys/fs/cgroup. ATTACK_SECONDS:
# seconds per probe series of the first attacks (default 28);
# BENCH_BUILD_DIR: build directory of the stand-in (default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
build="${BENCH_BUILD_DIR:-$root/build}"
agent_bin="$(realpath "${1:-$build/agent/agent}")"
attacks="${ATTACKS:-bodies slowbodies slowheads idle keptalive validbodies partialheads sharedheads remotekept honest refused}"

if [ -z "${ATTACKS_INSIDE:-}" ]; then
  cmake --build "$build" -j "${BUILD_JOBS:-3}" --target agent demo_env demo_config >/dev/null
  nsa="http-att-a-$$" nsb="http-att-b-$$"
  made=""
  cleanup_ns() {
    [ -n "$made" ] && { ip netns del "$nsa" 2>/dev/null || true; ip netns del "$nsb" 2>/dev/null || true; }
  }
  trap cleanup_ns EXIT
  if ip netns add "$nsa" 2>/dev/null && ip netns add "$nsb" 2>/dev/null; then
    made=1
    ip -n "$nsa" link set lo up
    ip -n "$nsb" link set lo up
    ip -n "$nsa" link add va type veth peer name vb netns "$nsb"
    ip -n "$nsa" addr add 10.204.0.1/16 dev va
    ip -n "$nsa" addr add 10.254.254.254/32 dev va
    ip -n "$nsa" link set va up
    # 10.204.0.2 and up: the remote callers, the last one the fresh probe.
    {
      for i in $(seq 2 254); do echo "addr add 10.204.0.$i/16 dev vb"; done
      for i in $(seq 1 20); do echo "addr add 10.204.1.$i/16 dev vb"; done
    } | ip -n "$nsb" -batch -
    ip -n "$nsb" link set vb up
    ip -n "$nsb" route add 10.254.254.254/32 via 10.204.0.1
    ATTACKS_INSIDE=1 NS_B="$nsb" ip netns exec "$nsa" bash "$0" "$agent_bin"
  else
    echo "attacks: no network namespaces here: the remote attacks are left out"
    ATTACKS_INSIDE=1 NS_B="" bash "$0" "$agent_bin"
  fi
  exit
fi

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh
ulimit -n 65536 2>/dev/null || true

work="$(mktemp -d "${TMPDIR:-/tmp}/http_attacks_XXXXXX")"
ENV_PID="" AGENT_PID="" ZK_PID="" HOLD_PID=""
cleanup() {
  trap - EXIT INT TERM
  demo_stop "$AGENT_PID" agent 10
  demo_stop_env
  [ -n "$HOLD_PID" ] && kill "$HOLD_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port="$(demo_free_port)"
if [ -n "${NS_B:-}" ]; then host_ip=10.204.0.1; else host_ip="$(hostname -I | awk '{ print $1 }')"; fi
relay=10.254.254.254
demo_start_env "$build" "$work"
cfg="$work/cfg.json"
demo_write_config "$build" "$work" "$cfg" "ip=\"$host_ip\"" 'http.enabled=true' "http.listen_port=$port"

start_agent() {
  demo_start_agent "$agent_bin" "$work" "$cfg"
  demo_wait_agent_started "$work" 60
  for i in $(seq 1 100); do curl -fsS "http://127.0.0.1:$port/api/version" >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 6 # start-up's own threads settle
  echo "attacks: $agent_bin, API on 127.0.0.1:$port and $host_ip:$port"
  echo "attacks: idle agent: threads $(ls /proc/"$AGENT_PID"/task | wc -l)"
}
start_agent

a="$root/bench/http/attacks.py"
export AGENT_PID AGENT_BIN="$agent_bin" AGENT_CFG="$cfg"
remote() { ip netns exec "$NS_B" python3 "$a" "$@"; }
for what in $attacks; do
  echo "== $what"
  case "$what" in
    bodies)
      python3 "$a" 127.0.0.1 "$port" bodies x
      sleep 3
      python3 "$a" 127.0.0.1 "$port" bodies 127.0.0.1
      sleep 3
      python3 "$a" 127.0.0.1 "$port" bodies x split
      sleep 3
      python3 "$a" 127.0.0.1 "$port" bodies 127.0.0.1 split
      ;;
    slowbodies | slowheads) python3 "$a" 127.0.0.1 "$port" "$what" ;;
    idle) python3 "$a" "$host_ip" "$port" idle "$host_ip" ;;
    keptalive) python3 "$a" 127.0.0.1 "$port" keptalive 256 0.8 ;;
    validbodies) python3 "$a" 127.0.0.1 "$port" validbodies 9 ;;
    partialheads) python3 "$a" 127.0.0.1 "$port" partialheads 4000 ;;
    sharedheads)
      if [ -z "${NS_B:-}" ]; then echo "(no remote addresses)"; continue; fi
      seq 2 254 | sed 's/^/10.204.0./' >"$work/sources"
      seq 1 3 | sed 's/^/10.204.1./' >>"$work/sources"
      remote "$host_ip" "$port" sharedheads "$work/sources" 10.204.1.20 "$relay" "$port"
      ;;
    remotekept)
      if [ -z "${NS_B:-}" ]; then echo "(no remote addresses)"; continue; fi
      # Four addresses, 64 kept-alive connections each (their share); the
      # probe comes from a fifth.
      kept=()
      # They ask for a minute; the probes come within it.
      for src in 10.204.1.10 10.204.1.11 10.204.1.12 10.204.1.13; do
        ip netns exec "$NS_B" python3 -c "
import socket, sys, threading, time
host, port, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def caller():
    try:
        s = socket.create_connection((host, port), source_address=(src, 0))
    except OSError:
        return
    while True:
        try:
            s.sendall(b'GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n')
            if not s.recv(65536): return
        except OSError:
            return
        time.sleep(0.8)
for _ in range(64): threading.Thread(target=caller, daemon=True).start()
time.sleep(60)
" "$host_ip" "$port" "$src" &
        kept+=($!)
      done
      sleep 4
      for i in 1 2 3 4 5; do
        ip netns exec "$NS_B" python3 -c "
import sys; sys.path.insert(0, '$root/bench/http'); import attacks
st, t = attacks.probe(sys.argv[1], int(sys.argv[2]), attacks.get('/api/version', sys.argv[1]), '10.204.1.20', 10.0)
print('attack remotekept: probe %d: %s after %.3f s' % ($i, st, t), flush=True)
" "$host_ip" "$port"
      done
      kill "${kept[@]}" 2>/dev/null || true
      wait "${kept[@]}" 2>/dev/null || true
      ;;
    honest) python3 "$a" 127.0.0.1 "$port" honest 255 ;;
    refused)
      # The agent again, its log file a pipe that a holder keeps open and
      # never reads, filled up first: the log queue fills with the route's
      # lines.
      demo_stop "$AGENT_PID" agent 10
      AGENT_PID=""
      mkdir -p "$work/log"
      fifo="$work/log/agent$(date +%Y%m%d)0.log"
      rm -f "$work"/log/agent*
      mkfifo "$fifo"
      sleep infinity <>"$fifo" &
      HOLD_PID=$!
      python3 -c "
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
try:
    while True: os.write(fd, b'f' * 4096)
except BlockingIOError:
    pass
" "$fifo"
      start_agent
      export AGENT_PID
      if [ -n "${NS_B:-}" ]; then
        python3 "$a" 127.0.0.1 "$port" refused 3000 "$relay" "$port"
      else
        python3 "$a" 127.0.0.1 "$port" refused 3000
      fi
      ;;
  esac
  sleep 3
done
sleep 5
echo "attacks: idle agent after the attacks: threads $(ls /proc/"$AGENT_PID"/task | wc -l)"
if kill -0 "$AGENT_PID" 2>/dev/null; then echo "attacks: the agent is still running"; else echo "attacks: the agent ENDED"; fi
