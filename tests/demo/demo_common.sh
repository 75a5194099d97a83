# Shell helpers shared by scripts/demo.sh, the benchmark scripts and the
# binary test (which checks the demo's configuration and printed commands):
# start the demo surroundings (ZooKeeper and the central stand-in), write a
# configuration from etc/cfg.example.json, print the commands that try the
# demo's API, start the agent away from this machine's cgroups, and stop by
# pid what was started. Source it; it defines functions only.
#
# Each child runs in a session of its own (setsid, which keeps the pid as the
# children are no group leaders), so a Ctrl-C on the terminal reaches only the
# calling script, and the script stops its children in order.

# demo_start_env <build dir> <work dir> [demo_env options...]
# Sets ENV_PID, ZK_CONNECT, ZK_PID, CENTRAL_ADDR. Output in <work>/demo_env.out.
demo_start_env() {
  local build="$1" work="$2"
  shift 2
  setsid "$build/tests/demo/demo_env" "$@" >"$work/demo_env.out" 2>"$work/demo_env.err" &
  ENV_PID=$!
  local i
  for i in $(seq 1 600); do
    if grep -qx ready "$work/demo_env.out" 2>/dev/null; then
      ZK_CONNECT="$(sed -n 's/^zookeeper: //p' "$work/demo_env.out")"
      ZK_PID="$(sed -n 's/^zookeeper pid: //p' "$work/demo_env.out")"
      CENTRAL_ADDR="$(sed -n 's/^central: //p' "$work/demo_env.out")"
      return 0
    fi
    if ! kill -0 "$ENV_PID" 2>/dev/null; then
      echo "demo_env ended before it was ready:" >&2
      cat "$work/demo_env.err" >&2
      ENV_PID=""
      return 1
    fi
    sleep 0.1
  done
  echo "demo_env was not ready within 60 s" >&2
  return 1
}

# demo_write_config <build dir> <work dir> <out cfg> [key.path=json ...]
# The demo configuration: this ZooKeeper and its directories, ip 127.0.0.1,
# CPU every 5 s, batches every 5 s, every file under the work directory, the
# local API off. Extra settings come last and win.
demo_write_config() {
  local build="$1" work="$2" cfg="$3"
  shift 3
  mkdir -p "$work/plugins"
  "$build/tests/demo/demo_config" etc/cfg.example.json "$cfg" \
    'ip="127.0.0.1"' \
    "zk=\"$ZK_CONNECT\"" \
    'transfer.addr=""' 'transfer.ns="/vigil/transfer"' 'transfer.gray=""' 'transfer.enabled=true' \
    'transfer.token="demo-upload-token"' \
    'heartbeat.addr=""' 'heartbeat.ns="/vigil/heartbeat"' \
    'interval.cpu=5' \
    "log.logdir=\"$work/log\"" 'log.logprefix="agent"' \
    'http.enabled=false' \
    'package.frequency=5' \
    "resend.datadir=\"$work/data/resend\"" "resend.datadirgray=\"$work/data/resend_gray\"" \
    "plugin.dir=\"$work/plugins/\"" 'plugin.wget="http://127.0.0.1:9/plugins/"' \
    "$@"
}

# demo_write_demo_config <build dir> <work dir> <out cfg> <API port>
# The demo's own configuration: every collector group and the batches every
# 5 s, lists that admit this host's interfaces, disks and root file system
# (so that each group has something to report), and the local API on
# 127.0.0.1 at <API port> (ip is 127.0.0.1: one listener, loopback only);
# an empty port leaves the API off.
demo_write_demo_config() {
  local build="$1" work="$2" cfg="$3" port="$4"
  local api=('http.enabled=false')
  [ -n "$port" ] && api=('http.enabled=true' "http.listen_port=$port")
  demo_write_config "$build" "$work" "$cfg" \
    'transfer.interval=5' 'interval.cpu=5' 'interval.mem=5' 'interval.load=5' \
    'interval.diskio=5' 'interval.net=5' 'interval.agent=5' 'heartbeat.interval=5' \
    'collector.ifaceprefix=[]' 'collector.diskstats.deviceName.whitelist=[".*"]' \
    'collector.filesys.mountPoint.whitelist=["^/$"]' "${api[@]}"
}

# demo_free_port [preferred]: <preferred> when nothing listens there,
# otherwise a port outside the range the system hands out to its own
# connections that nothing listens on.
demo_free_port() {
  local p="${1:-$((20000 + RANDOM % 12000))}"
  while ss -Htln "sport = :$p" | grep -q .; do
    p=$((20000 + RANDOM % 12000))
  done
  echo "$p"
}

# demo_api_port: the example's port 1988 when it is free, else another.
demo_api_port() { demo_free_port 1988; }

# demo_relay_address_local: true when the mini-host relay's fixed address
# 10.254.254.254 could be bound here (this host holds it, or binds addresses
# it does not hold). The relay then listens there, on the network, which the
# demo must not do.
demo_relay_address_local() {
  ip -o -4 addr show 2>/dev/null | grep -q ' 10\.254\.254\.254/' && return 0
  [ "$(cat /proc/sys/net/ipv4/ip_nonlocal_bind 2>/dev/null)" = 1 ]
}

# demo_try_commands <agent binary> <cfg> <API port>: the two commands a
# newcomer can paste, one per line: a push of one record through the
# running agent's API (-c names the demo's configuration, hence its port),
# and a look at its statistics (past any proxy the other shell has set).
demo_try_commands() {
  local agent="$1" cfg="$2" port="$3"
  local now record
  now=$(date +%s)
  record="[{\"Metric\":\"demo.push.hello\",\"Endpoint\":\"127.0.0.1\",\"Value\":42,\"Timestamp\":$now}]"
  printf '%q -c %q -u -d %s\n' "$agent" "$cfg" "'$record'"
  printf 'curl -s --noproxy 127.0.0.1 http://127.0.0.1:%s/api/stats\n' "$port"
}

# demo_start_agent <agent binary> <work dir> <cfg>
# Starts the agent in <work> with stdout/stderr in <work>/agent.out. It runs
# in a private mount namespace with an empty tmpfs over /sys/fs/cgroup, so its
# self-limits can never reach this machine's cgroups; where no such namespace
# can be made it does not start the agent and returns 1. Sets AGENT_PID (the
# agent's own pid: unshare and sh exec it) and AGENT_MODE.
demo_start_agent() {
  local agent="$1" work="$2" cfg="$3"
  if unshare -m --propagation private sh -c 'mount -t tmpfs none /sys/fs/cgroup' >/dev/null 2>&1; then
    AGENT_MODE="private mount namespace, tmpfs over /sys/fs/cgroup"
    (cd "$work" && exec setsid unshare -m --propagation private \
      sh -c 'mount -t tmpfs none /sys/fs/cgroup && exec "$0" "$@"' "$agent" -c "$cfg") >"$work/agent.out" 2>&1 &
  else
    # The agent applies its self-limits at the end of start-up: never let
    # it near this machine's real cgroups.
    echo "cannot make a private mount namespace (unshare -m needs root); not starting the agent," >&2
    echo "whose self-limits would otherwise be applied to this machine's cgroups" >&2
    return 1
  fi
  AGENT_PID=$!
}

# demo_wait_agent_started <work dir> <seconds>
demo_wait_agent_started() {
  local work="$1" secs="$2" i
  for i in $(seq 1 $((secs * 10))); do
    if grep -q '\[main\] start agent success' "$work/agent.out" 2>/dev/null; then return 0; fi
    if ! kill -0 "$AGENT_PID" 2>/dev/null; then
      echo "the agent ended during start-up; its output:" >&2
      cat "$work/agent.out" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "the agent did not start within $secs s" >&2
  return 1
}

# demo_stop <pid> <name> [grace seconds]: SIGTERM, then SIGKILL after the
# grace time; reaps the child and leaves its wait status in STOP_STATUS.
# Safe on an empty or ended pid.
demo_stop() {
  local pid="$1" name="$2" grace="${3:-10}" i
  STOP_STATUS=0
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 $((grace * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      # A reaped child disappears; an unreaped one stays a zombie.
      if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ]; then break; fi
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" != "Z" ]; then
      echo "$name (pid $pid) did not stop within $grace s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  local st=0
  wait "$pid" 2>/dev/null || st=$?
  STOP_STATUS=$st
  return 0
}

# demo_stop_env: stops demo_env, which stops its ZooKeeper; should demo_env
# have had to be killed, its ZooKeeper server is stopped by the pid it printed.
demo_stop_env() {
  demo_stop "$ENV_PID" demo_env 15
  ENV_PID=""
  if [ -n "${ZK_PID:-}" ] && kill -0 "$ZK_PID" 2>/dev/null &&
    tr "\\0" " " <"/proc/$ZK_PID/cmdline" 2>/dev/null | grep -q ZooKeeperServerMain; then
    kill -KILL "$ZK_PID" 2>/dev/null || true
  fi
  ZK_PID=""
}
