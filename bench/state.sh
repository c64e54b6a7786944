#!/usr/bin/env bash
# What an outstanding request costs in memory, measured: a silent /10 of the scale lab
# (10.0.0.0/10, routed to the hosts namespace and dropped there) swept by halvoran-sweep with a
# 1 s and with a 5 s timeout. Outstanding at the peak: the sending rate times the timeout (each
# request is out for exactly its timeout, none answers); everything else of the run (sockets,
# buffers, the per-row storage the sweep asks for) is the same in both runs, so the difference of
# the peak resident memory over the difference of outstanding requests is what one request costs:
# its slot, its deadline entry and the bit of its row that is resident while the row is pending.
#   bench/state.sh BUILD_DIR
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "state.sh: no build directory '$1'" >&2; exit 2; }
sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
block=10.0.0.0/10
count=4194304

[ "$(id -u)" -eq 0 ] || { echo "state.sh: needs root (it builds its own namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "state.sh: $tool is not built" >&2; exit 1; }
done

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

bash "$fixture" down "$id" >/dev/null 2>&1
bash "$fixture" up "$id" --scale 1 || { echo "state.sh: cannot build the scale lab" >&2; exit 1; }

declare -A rss rate
for timeout in 1000 5000; do
  bash "$fixture" exec-prober "$id" 0 "$maxrss" "$work/report" "$sweep" --alive --timeout "$timeout" \
    "$block" >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" -eq 1 ] || { echo "state.sh: sweep exited $status: $(head -c 200 "$work/err")" >&2; exit 1; }
  read -r wall kib <"$work/report"
  rss[$timeout]=$kib
  rate[$timeout]=$(awk -v n="$count" -v w="$wall" -v t="$timeout" 'BEGIN { printf "%.0f", n / (w - t / 1000) }')
  printf 'silent /10 at %d ms: wall %.2f s, %s requests/s, peak RSS %.1f MiB, about %.0f out at the peak\n' \
    "$timeout" "$wall" "${rate[$timeout]}" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" \
    "$(awk -v r="${rate[$timeout]}" -v t="$timeout" -v n="$count" 'BEGIN { o = r * t / 1000; print (o < n ? o : n) }')"
done
# Out at the peak: the rate times the timeout, but never more than the block (a rate above
# count / timeout sends the whole block before the first request ends).
awk -v r1="${rss[1000]}" -v r5="${rss[5000]}" -v q1="${rate[1000]}" -v q5="${rate[5000]}" -v n="$count" 'BEGIN {
  o5 = q5 * 5; o1 = q1 * 1
  if (o5 > n) o5 = n
  if (o1 > n) o1 = n
  out = o5 - o1
  printf "bytes per outstanding request: %.0f ((%d - %d KiB) / %.0f requests)\n", (r5 - r1) * 1024 / out, r5, r1, out
}'
