#!/usr/bin/env bash
# Shard benchmark: one silent /8 (10.0.0.0/8 of the scale lab, routed to the hosts namespace and
# dropped there) swept as 1, 2 and 4 shards (--shard I/N) at once, each from a prober namespace
# of its own with its own veth into the same hosts namespace (tests/fixture/testhosts.sh up ID
# --scale N), as a job runner would spread a sweep over machines. The JSON Lines of the shards
# are merged and checked: every row of the /8 exactly once, each with the address its row names
# and a timeout. Prints the wall time of each run (from the first start to the last end) and
# the speed-up against one shard.
#   bench/shards.sh BUILD_DIR [1] [2] [4]   (default: all three)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [1] [2] [4]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "shards.sh: no build directory '$1'" >&2; exit 2; }
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4)

sweep=$build/bin/halvoran-sweep
fixture=$here/../tests/fixture/testhosts.sh
block=10.0.0.0/8
timeout=5000

[ "$(id -u)" -eq 0 ] || { echo "shards.sh: needs root (it builds its own namespaces)" >&2; exit 1; }
[ -x "$sweep" ] || { echo "shards.sh: $sweep is not built" >&2; exit 1; }
command -v python3 >/dev/null || { echo "shards.sh: python3 is not installed (dev.sh installs it)" >&2; exit 1; }

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "shards.sh: $*" >&2; failures=$((failures + 1)); }

# Every row of the /8 once, with its own address, no answer (the block is silent). The block's
# network and broadcast address are not rows: row 1 is 10.0.0.1, the last 10.255.255.254.
check_union() {
  python3 - "$@" <<'EOF'
import json, sys
total = (1 << 24) - 2
seen = bytearray(total + 1)
bad = 0
for name in sys.argv[1:]:
    with open(name) as f:
        for line in f:
            r = json.loads(line)
            row = r["row"]
            n = row
            want = "10.%d.%d.%d" % (n >> 16 & 255, n >> 8 & 255, n & 255)
            if not 1 <= row <= total or seen[row] or r["address"] != want or r["outcome"] != "timeout":
                bad += 1
                continue
            seen[row] = 1
missing = total - sum(seen)
print("%d rows missing, %d rows wrong or twice" % (missing, bad))
sys.exit(0 if missing == 0 and bad == 0 else 1)
EOF
}

declare -A walls
for count in "${counts[@]}"; do
  case "$count" in 1 | 2 | 4) ;; *) echo "shards.sh: shards are 1, 2 or 4, not '$count'" >&2; exit 2 ;; esac
  bash "$fixture" down "$id" >/dev/null 2>&1
  bash "$fixture" up "$id" --scale "$count" || { echo "shards.sh: cannot build the lab" >&2; exit 1; }
  rm -f "$work"/shard-*.json
  start=$(date +%s.%N)
  pids=()
  for ((k = 0; k < count; k++)); do
    bash "$fixture" exec-prober "$id" "$k" "$sweep" --format json --timeout "$timeout" \
      --shard "$k/$count" "$block" >"$work/shard-$k.json" 2>"$work/shard-$k.err" &
    pids+=($!)
  done
  for ((k = 0; k < count; k++)); do
    wait "${pids[$k]}"
    status=$?
    [ "$status" -eq 1 ] || fail "$count shards: shard $k exited $status ($(head -c 200 "$work/shard-$k.err"))"
  done
  end=$(date +%s.%N)
  walls[$count]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  union=$(check_union "$work"/shard-*.json) || fail "$count shards: the union is not the whole /8: $union"
  speedup=$(awk -v one="${walls[1]:-0}" -v w="${walls[$count]}" 'BEGIN { printf "%.2f", (w > 0 && one > 0 ? one / w : 0) }')
  printf 'silent /8 in %d shard(s) from %d namespace(s): wall %7.2f s  speed-up x%s  union: %s\n' \
    "$count" "$count" "${walls[$count]}" "$speedup" "$union"
  rm -f "$work"/shard-*.json
done

[ "$failures" -eq 0 ] || { echo "shards.sh: $failures check(s) failed" >&2; exit 1; }
echo "shards.sh: every check met"
