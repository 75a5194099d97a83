#!/usr/bin/env bash
# The built agent's kernel-log watcher following a log behind a directory
# link that is re-pointed, then rotated where it points: how many of the
# lines written it handled. The agent runs in a private mount namespace, with
# an empty tmpfs over /sys/fs/cgroup (its self-limits never reach this
# machine's cgroups) and a temporary directory bind-mounted over /var/log, so
# "/var/log/messages" is that directory's "messages" -> "cur/messages",
# "cur" -> "A" and then "B" (this machine's own /var/log is not touched).
# The local stand-in hands out one keyword rule that every line matches, and
# the agent logs at DEBUG one line per match, which is what is counted.
#
#   bash bench/klog/run_follow_live.sh [build dir] [lines] [--no-repoint | --remake]
#   bash bench/klog/run_follow_live.sh [build dir] --stopped <rotations>
#
# build dir: default build/ (its agent, demo_env and demo_config are used as
# they are: build them first); lines: default 2000, rotated every 300.
# --no-repoint rotates in A only (the control); --remake removes A and
# makes it again at the first rotation instead of re-pointing cur. --stopped stops the agent
# (SIGSTOP), rotates the log in A that many times with 10 lines in each file,
# numbered as a rotation tool numbers them, and lets the agent go on
# (SIGCONT). Prints one line:
#   written N, handled H, lost L, twice T
set -euo pipefail
cd "$(dirname "$0")/../.."
build="$(cd "${1:-build}" && pwd)"
lines="${2:-2000}"
repoint=()
case "${3:-}" in --no-repoint | --remake) repoint=("$3") ;; esac
stopped=""
if [ "$lines" = "--stopped" ]; then
  stopped="${3:-}"
  lines=0
  case "$stopped" in '' | *[!0-9]*) echo "--stopped needs a number of rotations" >&2; exit 2 ;; esac
fi
case "$lines" in '' | *[!0-9]*) echo "lines must be a whole number" >&2; exit 2 ;; esac
for b in agent/agent tests/demo/demo_env tests/demo/demo_config; do
  [ -x "$build/$b" ] || { echo "$build/$b is missing: build it first" >&2; exit 2; }
done
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true

# shellcheck source=../../tests/demo/demo_common.sh
source tests/demo/demo_common.sh

work="$(mktemp -d "${TMPDIR:-/tmp}/klog_live_XXXXXX")"
ENV_PID="" AGENT_PID="" ZK_PID=""
cleanup() {
  trap - EXIT INT TERM
  demo_stop "$AGENT_PID" agent 10
  demo_stop_env
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! unshare -m --propagation private sh -c 'mount -t tmpfs none /sys/fs/cgroup' >/dev/null 2>&1; then
  echo "cannot make a private mount namespace (unshare -m needs root); not starting the agent" >&2
  exit 1
fi

varlog="$work/varlog"
mkdir -p "$varlog/A" "$work/log"
ln -s A "$varlog/cur"
ln -s cur/messages "$varlog/messages"
: >"$varlog/A/messages"

demo_start_env "$build" "$work" --klog-rule "live=FOLLOWLIVE"
demo_write_config "$build" "$work" "$work/cfg.json" 'log.loglevel="DEBUG"' 'transfer.interval=5' >/dev/null
(cd "$work" && exec setsid unshare -m --propagation private \
  sh -c 'mount -t tmpfs none /sys/fs/cgroup && mount --bind "$1" /var/log && shift && exec "$0" "$@"' \
  "$build/agent/agent" "$varlog" -c "$work/cfg.json") >"$work/agent.out" 2>&1 &
AGENT_PID=$!

# The watcher starts once the keyword rule has arrived.
started=""
for _ in $(seq 1 300); do
  if grep -rqs 'Klog Config init finished,start to collect' "$work/log"; then started=1; break; fi
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$started" ] || { echo "the kernel-log watcher did not start; the agent's output:" >&2; cat "$work/agent.out" >&2; exit 1; }

if [ -n "$stopped" ]; then
  kill -STOP "$AGENT_PID"
  written="$(python3 bench/klog/rotate_writer.py "$varlog" --numbered "$stopped")"
  kill -CONT "$AGENT_PID"
else
  written="$(python3 bench/klog/rotate_writer.py "$varlog" "$lines" 300 "${repoint[@]}")"
fi
# An end mark through the path, then every line handled before it is in.
printf 'Mar  5 12:00:00 h kernel: [1.0] FOLLOWLIVE end\n' >>"$varlog/messages"
for _ in $(seq 1 300); do
  grep -rqs 'match success update alarm,.*FOLLOWLIVE end' "$work/log" && break
  sleep 0.1
done
sleep 1
grep -rhs 'match success update alarm,' "$work/log" | grep -o 'FOLLOWLIVE [0-9]*$' | sort >"$work/handled"
total=$(wc -l <"$work/handled")
unique=$(sort -u "$work/handled" | wc -l)
echo "written $written, handled $unique, lost $((written - unique)), twice $((total - unique))"
# What the follower reported, on standard error (fatal.log after start-up).
grep -hs '^\[follower\]' "$work/agent.out" "$work/log/fatal.log" | sed 's/^/  /' || true
