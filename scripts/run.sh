#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground with
# etc/cfg.example.json; Ctrl-C stops it. Usage: bash scripts/run.sh
#
# Everything the agent writes (log files, fatal.log, resend files, plugin
# directory) goes under a work directory, build/run by default (AGENT_WORK_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh
# The agent talks to loopback peers only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target agent

work="${AGENT_WORK_DIR:-$root/build/run}"
mkdir -p "$work"
cfg="$work/cfg.json"
cp etc/cfg.example.json "$cfg"

# The example names ZooKeeper at 127.0.0.1:2181, and start-up waits for it when
# the name resolves but nothing answers. Without a server there, the name
# service is given a name that never resolves, so start-up goes on at once
# (the name service then keeps retrying in the background).
zk="$(sed -n 's/^ *"zk": *"\([^"]*\)".*/\1/p' "$cfg")"
zk_host="${zk%%:*}"
zk_port="${zk##*:}"
if ! nc -z -w 1 "$zk_host" "$zk_port" 2>/dev/null; then
  echo "run.sh: no ZooKeeper answers at $zk; starting without the name service"
  sed -i 's/^\( *"zk": *\)"[^"]*"/\1"zookeeper-not-running.invalid:2181"/' "$cfg"
fi

echo "run.sh: agent log files and fatal.log in $work/log; Ctrl-C stops the agent"
cd "$work"
# The agent's self-limits must never reach this machine's cgroups: run it in a
# private mount namespace with an empty tmpfs over /sys/fs/cgroup when we can.
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private sh -c 'mount -t tmpfs none /sys/fs/cgroup && exec "$0" "$@"' \
    "$root/build/agent/agent" -c "$cfg"
fi
echo "run.sh: no private mount namespace available; running the agent directly"
exec "$root/build/agent/agent" -c "$cfg"
