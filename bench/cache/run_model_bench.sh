#!/usr/bin/env bash
# The resend store's model (tests/cache/resend_model_test.cpp) over many
# seeds: each seed is one generated world (nodes, faults, stored files, a
# kill -9 or a full disk) played against the store, and checked against its
# promise. Prints, by kind of fault, the runs, the failed ones and why, the
# worst delivery time after the faults ended, the most refused calls per
# refused record, the most connections to one node, the largest growth of
# descriptors, and seeds that reproduce each failure:
#
#   RC_PARAMS="seed=<seed> max_success=1 noshrink=1" build/tests/cache/cache_resend_model_test
#
#   bash bench/cache/run_model_bench.sh <count> [first seed]     (default first seed 1)
#
# BENCH_BUILD_DIR: build directory (default build/); BENCH_JOBS: runs at once
# (default 4); BENCH_OUT: keep every run's summary line in this file;
# RESEND_MODEL_CHILD: play another build of the store's process (a mutant).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
count="${1:?usage: run_model_bench.sh <count> [first seed]}"
first="${2:-1}"
jobs="${BENCH_JOBS:-4}"
build="${BENCH_BUILD_DIR:-$root/build}"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY grpc_proxy no_proxy NO_PROXY || true
export GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=100
cmake --build "$build" -j "${BUILD_JOBS:-4}" --target cache_resend_model_test resend_model_child >/dev/null
bin="$build/tests/cache/cache_resend_model_test"

work="$(mktemp -d "${TMPDIR:-/tmp}/model_bench_XXXXXX")"
trap 'rm -rf "$work"' EXIT
export bin work
play() {
  local s="$1"
  RC_PARAMS="seed=$s max_success=1 noshrink=1" "$bin" >"$work/run.$s" 2>&1 || true
  local line
  line="$(grep -m1 '^MODEL ' "$work/run.$s" || true)"
  if [ -z "$line" ]; then line="MODEL rc=$s verdict=fail kinds=none reasons=no-summary"; fi
  echo "$line" >"$work/line.$s"
  rm -f "$work/run.$s"
}
export -f play
started=$(date +%s)
seq "$first" $((first + count - 1)) | xargs -P "$jobs" -I{} bash -c 'play {}'
elapsed=$(($(date +%s) - started))
cat "$work"/line.* >"$work/all"
if [ -n "${BENCH_OUT:-}" ]; then cp "$work/all" "$BENCH_OUT"; fi

python3 - "$work/all" "$elapsed" <<'EOF'
import sys, collections
rows = []
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
    rows.append(f)
def num(r, k):
    try: return float(r.get(k, 0))
    except ValueError: return 0.0
by = collections.OrderedDict()
by["all"] = rows
for r in rows:
    for k in r.get("kinds", "none").split(","):
        by.setdefault(k, []).append(r)
print(f"{len(rows)} seeds in {sys.argv[2]} s")
hdr = f"{'kind':24} {'runs':>5} {'fail':>5}  {'worst delivery s':>16} {'calls/refused':>13} {'conn/node':>9} {'fd growth':>9} {'rss MB':>6}  failures (seeds)"
print(hdr)
print("-" * len(hdr))
order = ["all"] + sorted(k for k in by if k != "all")
for k in order:
    rs = by[k]
    fails = [r for r in rs if r.get("verdict") != "pass"]
    undeliv = [r for r in rs if num(r, "undelivered") > 0]
    worst = max((num(r, "worst_delivery_s") for r in rs), default=0)
    wd = f"{worst:.0f}" + (f" +{len(undeliv)} never" if undeliv else "")
    cpr = max((num(r, "calls_per_refused") for r in rs), default=0)
    conn = max((num(r, "max_conn_per_node") for r in rs), default=0)
    fd = max((num(r, "fd_growth") for r in rs), default=0)
    rss = max((num(r, "peak_rss_kb") for r in rs), default=0) / 1024
    reasons = collections.Counter()
    seeds = collections.defaultdict(list)
    for r in fails:
        for why in r.get("reasons", "-").split(","):
            reasons[why] += 1
            if len(seeds[why]) < 4: seeds[why].append(r.get("rc", "?"))
    why = "; ".join(f"{w} {n} ({' '.join(seeds[w])})" for w, n in reasons.most_common())
    print(f"{k:24} {len(rs):>5} {len(fails):>5}  {wd:>16} {cpr:>13.1f} {conn:>9.0f} {fd:>9.0f} {rss:>6.0f}  {why}")
EOF
