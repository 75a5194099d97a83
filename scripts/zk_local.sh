#!/usr/bin/env bash
# A throw-away local ZooKeeper for demos: bash scripts/zk_local.sh [port]
# Runs the server in the foreground on 127.0.0.1:<port> (default 2181) with a
# temporary data directory, prints one line when it answers, and removes the
# directory when stopped (Ctrl-C).
set -euo pipefail
port="${1:-2181}"
jar=/usr/share/java/zookeeper.jar
[ -f "$jar" ] || { echo "zookeeper.jar not found: install the zookeeper package" >&2; exit 1; }
cp="$jar"
[ -f /usr/share/java/slf4j-nop.jar ] && cp="$cp:/usr/share/java/slf4j-nop.jar"
dir="$(mktemp -d "${TMPDIR:-/tmp}/zk_local.XXXXXX")"
cat >"$dir/zoo.cfg" <<CFG
tickTime=500
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
CFG
java -Xmx256m -cp "$cp" org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" >"$dir/server.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
trap 'exit 0' INT TERM
for _ in $(seq 1 150); do
  if ! kill -0 "$pid" 2>/dev/null; then echo "zookeeper exited:" >&2; cat "$dir/server.log" >&2; exit 1; fi
  if [ "$(printf ruok | nc -w 1 127.0.0.1 "$port" 2>/dev/null || true)" = "imok" ] &&
     printf srvr | nc -w 1 127.0.0.1 "$port" 2>/dev/null | grep -q "Mode:"; then
    echo "zookeeper ready on 127.0.0.1:$port (pid $pid, data $dir)"
    wait "$pid"
    exit 0
  fi
  sleep 0.2
done
echo "zookeeper did not answer on 127.0.0.1:$port" >&2
exit 1
