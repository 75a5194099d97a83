#!/usr/bin/env bash
# The generated attacker of tests/http/attacker_test.cpp with many more
# seeds than CI plays: each seed plays one strategy of every kind (no
# shrinking), and the table gives, per kind, how many strategies broke a
# promise, the worst probe time, and the most memory, threads and
# descriptors the server held (before -> most -> after the attack).
#
#   bash bench/http/run_attacker_bench.sh [SEEDS] [FIRST_SEED] [BUILD_DIR]
#
# SEEDS: how many seeds (default 20), from FIRST_SEED (default 1).
# BUILD_DIR: a configured build directory (default build/); its test target
# is built. ATTACKER_FILTER: which kinds (a gtest filter, default all);
# ATTACKER_PROBE_CAP_MS: how long a probe is waited for (default 10000, so
# that "late" shows how late). Each strategy's log goes to the output
# directory printed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
seeds="${1:-20}"
first="${2:-1}"
build="${3:-build}"
cmake --build "$build" --target http_attacker_test >/dev/null
bin="$build/tests/http/http_attacker_test"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
export GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=100
export ATTACKER_PROBE_CAP_MS="${ATTACKER_PROBE_CAP_MS:-10000}"
filter="${ATTACKER_FILTER:-Attacker.*}"
out="$(mktemp -d "${TMPDIR:-/tmp}/attacker-bench-XXXXXX")"
report="$out/runs.tsv"
: >"$report"

for ((s = first; s < first + seeds; ++s)); do
  ATTACKER_SEED="$s" ATTACKER_REPORT="$report" RC_PARAMS="seed=$s max_success=1 noshrink=1" \
    "$bin" --gtest_filter="$filter" >"$out/seed-$s.log" 2>&1 || true
  printf 'seed %d: %s\n' "$s" "$(grep -c . "$report") strategies so far" >&2
done

echo
echo "server's figures: RSS MiB at its most, its growth at the peak and left after the attack; threads and"
echo "descriptors at their most and left over their figure before the attack"
printf "%-26s %5s %6s %9s %6s  %-8s %-8s %-7s %-7s %-5s %-6s %-7s %-5s %s\n" kind runs broke "worst ms" seed \
  "RSS MiB" +peak +after threads +left fds +left died "failing seeds"
# Columns of runs.tsv: kind seed verdict worst_ms worst_probe rss_before
# rss_most rss_after threads_before threads_most threads_after fds_before
# fds_most fds_after died
awk -F'\t' '
  {
    k = $1; runs[k]++
    if ($3 != "ok") { bad[k]++; failing[k] = failing[k] (failing[k] == "" ? "" : ",") $2 }
    if ($4 + 0 >= worst[k] + 0) { worst[k] = $4; worst_seed[k] = $2; worst_probe[k] = $5 }
    grow = ($7 - $6) / 1024; if (grow > rss_grow[k] || runs[k] == 1) rss_grow[k] = grow
    left = ($8 - $6) / 1024; if (left > rss_left[k] || runs[k] == 1) rss_left[k] = left
    if ($7 / 1024 > rss_most[k]) rss_most[k] = $7 / 1024
    if ($10 > thr_most[k]) thr_most[k] = $10
    if ($11 - $9 > thr_left[k] || runs[k] == 1) thr_left[k] = $11 - $9
    if ($13 > fd_most[k]) fd_most[k] = $13
    if ($14 - $12 > fd_left[k] || runs[k] == 1) fd_left[k] = $14 - $12
    died[k] += $15
  }
  END {
    for (k in runs)
      printf "%-26s %5d %6d %9d %6s  %-8.1f %-8.1f %-7.1f %-7d %-5d %-6d %-7d %-5d %s\n", k, runs[k], bad[k], worst[k],
        worst_seed[k], rss_most[k], rss_grow[k], rss_left[k], thr_most[k], thr_left[k], fd_most[k], fd_left[k],
        died[k], failing[k]
  }' "$report" | sort
echo
echo "worst probe of each kind:"
awk -F'\t' '{ if ($4 + 0 >= w[$1] + 0) { w[$1] = $4; p[$1] = $5 } } END { for (k in w) printf "  %-26s %s\n", k, p[k] }' \
  "$report" | sort
echo
echo "strategies and their broken promises: $out/seed-N.log; replay one with"
echo "  RC_PARAMS=\"seed=N max_success=1\" $bin --gtest_filter=Attacker.KIND"
