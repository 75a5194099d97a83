#!/usr/bin/env bash
# CPU per run of the commands the collectors run, each exactly as the agent
# runs it ("sh -c <line>", or pgrep directly), measured as the children's
# user + system time over N runs (default 20).
#
#   bash bench/agent/commands_cost.sh [runs]
#
# Prints one line per command: milliseconds of CPU per run and the line.
set -u
N=${1:-20}
dir=$(mktemp -d "${TMPDIR:-/tmp}/commands_cost.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/resend" && head -c 1572864 /dev/zero >"$dir/resend/1700000000"
pid=$$

# the CPU of this shell's reaped children so far, in clock ticks (stat fields 16, 17)
kids() { awk '{ sub(/^.*\) /, ""); print $14 + $15 }' /proc/$$/stat; }
tck=$(getconf CLK_TCK)

cost() {  # <how> <line>: how is "sh" or "direct"
  local how=$1 line=$2 a b i
  a=$(kids)
  for ((i = 0; i < N; i++)); do
    if [ "$how" = sh ]; then sh -c "$line" >/dev/null 2>&1; else $line >/dev/null 2>&1; fi
  done
  b=$(kids)
  awk -v a="$a" -v b="$b" -v n="$N" -v t="$tck" -v l="$line" 'BEGIN { printf "%7.2f ms  %s\n", (b - a) * 1000 / t / n, l }'
}

cost direct "pgrep -f agent-update/bin/agent-update"
cost sh "ps aux"
cost sh "top -bn1|head -20"
cost sh "ls -f /proc/$pid/fd/|wc -l"
cost sh "grep 'Name:' /proc/$pid/status |awk '{print \$2}'"
cost sh "ss -tan|awk 'NR>1{++S[\$1]}END{for (a in S) print a,S[a]}'"
cost sh "ss -tlnua 2>/dev/null|awk '\$(NF-1)~/:22\$/'|wc -l"
cost sh "ss -tlnua 2>/dev/null"
cost sh "du -b '$dir/resend' | awk '{print int(\$1/1024/1024)}'"
