#!/usr/bin/env bash
# Scale benchmarks: halvoran-sweep beside zmap (-M icmp_echoscan, one and four send threads),
# masscan (--ping) and fping (-i 0 -r 0, where its 65,535 targets reach) in the scale lab of the
# test-host fixture (tests/fixture/testhosts.sh up ID --scale): one prober namespace on a veth
# into a hosts namespace where 198.18.0.0/15 and 100.64.0.0/12 answer and 10.0.0.0/8 is routed
# and dropped. Only those blocks are ever probed, only inside the lab's namespaces: zmap gets an
# allowlist of just the target block and an empty blocklist, masscan the block itself, both the
# lab's device, source address and gateway MAC explicitly.
#   bench/scale.sh BUILD_DIR [answer16] [answer15] [silent16] [silent8] [answer12]
#   SCALE_SWEEP_ONLY=1 bench/scale.sh ...   halvoran-sweep alone (an older build's, say)
# Each row: every tool at its fastest setting that still finds every answering host (the rate
# stepped down until it does, or until the slowest step) and at its fastest setting at all, with
# what it lost. zmap and masscan wait a fixed time after the last request (their cooldown): the
# timeout on silent rows, 1 s where every host answers (on this link an answer takes well under
# a millisecond); wall time, hosts found, CPU time, peak memory, requests a second and the ratio
# of wall times to halvoran-sweep's. Checks: halvoran-sweep finds every answering host (answer
# rows) and none (silent rows); the silent /8 within 1.0 x zmap with four threads and under
# 200 MiB; the silent /16 within the timeout + 0.5 s.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [answer16] [answer15] [silent16] [silent8] [answer12]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "scale.sh: no build directory '$1'" >&2; exit 2; }
shift
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(answer16 answer15 silent16 silent8 answer12)

sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
timeout=5000

[ "$(id -u)" -eq 0 ] || { echo "scale.sh: needs root (it builds its own namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "scale.sh: $tool is not built" >&2; exit 1; }
done
for tool in zmap masscan fping; do
  command -v "$tool" >/dev/null || { echo "scale.sh: $tool is not installed (dev.sh installs it)" >&2; exit 1; }
done

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "scale.sh: $*" >&2; failures=$((failures + 1)); }

# Network safety: only the lab's blocks.
require_lab_block() {
  case "$1" in
    198.18.0.0/16 | 198.18.0.0/15 | 10.0.0.0/16 | 10.0.0.0/8 | 100.64.0.0/12) ;;
    *) echo "scale.sh: refusing to probe $1: not a block of the scale lab" >&2; exit 1 ;;
  esac
}

bash "$fixture" down "$id" >/dev/null 2>&1
bash "$fixture" up "$id" --scale 1 || { echo "scale.sh: cannot build the scale lab" >&2; exit 1; }
read -r dev src mac < <(bash "$fixture" link "$id" 0) || { echo "scale.sh: no lab link" >&2; exit 1; }

# run NAME COMMAND...: inside the prober; sets wall (s), rss (KiB), cpu (s).
run() {
  local name=$1 user sys
  shift
  bash "$fixture" exec-prober "$id" 0 "$maxrss" "$work/$name.report" "$@" >"$work/$name.out" 2>"$work/$name.err"
  read -r wall rss <"$work/$name.report" || { wall=0; rss=0; }
  read -r _ user sys < <(sed -n 2p "$work/$name.report") || { user=0; sys=0; }
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# The block's first and last address and its size.
block_range() {
  local block=$1 a b c d bits size first
  IFS=./ read -r a b c d bits <<<"$block"
  size=$((1 << (32 - bits)))
  first=$(((a << 24) | (b << 16) | (c << 8) | d))
  echo "$a.$b.$c.$d $(to_dotted $((first + size - 1))) $size"
}
to_dotted() { echo "$((($1 >> 24) & 255)).$((($1 >> 16) & 255)).$((($1 >> 8) & 255)).$(($1 & 255))"; }

# report ROW TOOL SETTING FOUND EXPECTED REQUESTS: one line, the ratio against halvoran's wall.
report() {
  local row=$1 tool=$2 setting=$3 found=$4 expected=$5 requests=$6 lost ratio rate
  lost=$((expected - found))
  rate=$(awk -v n="$requests" -v w="$wall" 'BEGIN { printf "%.0f", (w > 0 ? n / w : 0) }')
  ratio=$(awk -v w="$wall" -v h="${base_wall:-0}" 'BEGIN { printf "%.2f", (h > 0 ? w / h : 0) }')
  printf '%-9s %-16s %-22s wall %7.2f s  found %8d (lost %d)  cpu %6.2f s  rss %7.1f MiB  %8d req/s  x%s of halvoran-sweep\n' \
    "$row" "$tool" "$setting" "$wall" "$found" "$lost" "$cpu" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$rate" "$ratio"
}

halvoran() {
  local row=$1 block=$2 expected=$3 first last size found
  read -r first last size < <(block_range "$block")
  run "$row-halvoran" "$sweep" --alive --timeout "$timeout" "$first" "$last"
  # --alive prints one line per answering row and nothing else.
  found=$(grep -c . "$work/$row-halvoran.out")
  base_wall=$wall
  report "$row" halvoran-sweep "default" "$found" "$expected" "$size"
  [ "$found" -eq "$expected" ] || fail "$row: halvoran-sweep found $found of $expected"
  halvoran_wall=$wall halvoran_rss=$rss
}

# zmap ROW BLOCK EXPECTED THREADS RATE: RATE 0 is no limit.
zmap_run() {
  local row=$1 block=$2 expected=$3 threads=$4 rate=$5 size
  read -r _ _ size < <(block_range "$block")
  echo "$block" >"$work/allow.txt"
  : >"$work/block.txt"
  run "$row-zmap$threads-$rate" zmap -M icmp_echoscan -i "$dev" -S "$src" -G "$mac" \
    -w "$work/allow.txt" -b "$work/block.txt" -T "$threads" -r "$rate" -c "$cooldown" \
    -o "$work/$row-zmap.found" -q --disable-syslog
  found=$(sort -u "$work/$row-zmap.found" | grep -c .)
  report "$row" "zmap -T $threads" "-r $rate" "$found" "$expected" "$size"
}

masscan_run() {
  local row=$1 block=$2 expected=$3 rate=$4 size
  read -r _ _ size < <(block_range "$block")
  # masscan sends 70k to 250k requests a second here, and after its wait it may hang
  # until some packet arrives: an interrupt once it has sent all and waited makes it write its
  # results and end, as it would on its own.
  local limit
  limit=$(awk -v n="$size" -v r="$rate" -v w="$cooldown" 'BEGIN { printf "%d", n / (r < 50000 ? r : 50000) + w + 3 }')
  # Interrupted, masscan leaves paused.conf in its working folder: ours.
  pushd "$work" >/dev/null || exit 1
  run "$row-masscan-$rate" timeout -s INT -k 5 "$limit" masscan --ping "$block" --rate "$rate" \
    --adapter "$dev" --adapter-ip "$src" --router-mac "$mac" --wait "$cooldown" \
    -oL "$work/$row-masscan.found"
  popd >/dev/null || exit 1
  found=$(grep '^open' "$work/$row-masscan.found" | awk '{print $4}' | sort -u | grep -c .)
  report "$row" masscan "--rate $rate" "$found" "$expected" "$size"
}

fping_run() {
  local row=$1 block=$2 expected=$3 first last size
  read -r first last size < <(block_range "$block")
  # fping stops at 65,535 targets: the block less its last address.
  last=$(to_dotted $(($(IFS=. read -r a b c d <<<"$last"; echo $(((a << 24) | (b << 16) | (c << 8) | d))) - 1)))
  run "$row-fping" fping -a -q -i 0 -r 0 -t "$timeout" -g "$first" "$last"
  found=$(grep -c . "$work/$row-fping.out")
  report "$row" fping "-i 0 -r 0" "$found" $((expected > 0 ? expected - 1 : 0)) $((size - 1))
}

# The peers: fastest at all (no limit), then stepped down until every answering host is found.
peers() {
  local row=$1 block=$2 expected=$3 threads rate
  for threads in 1 4; do
    for rate in 0 400000 200000 100000; do
      zmap_run "$row" "$block" "$expected" "$threads" "$rate"
      [ "$found" -lt "$expected" ] && [ "$expected" -gt 0 ] || break
    done
    [ "$threads" = 4 ] && zmap4_wall=$wall
  done
  for rate in 10000000 100000; do
    masscan_run "$row" "$block" "$expected" "$rate"
    [ "$found" -lt "$expected" ] && [ "$expected" -gt 0 ] || break
  done
}

for row in "${rows[@]}"; do
  case "$row" in
    answer16) block=198.18.0.0/16 expected=65536 ;;
    answer15) block=198.18.0.0/15 expected=131072 ;;
    silent16) block=10.0.0.0/16 expected=0 ;;
    silent8) block=10.0.0.0/8 expected=0 ;;
    answer12) block=100.64.0.0/12 expected=1048576 ;;
    *) echo "scale.sh: unknown row '$row'" >&2; exit 2 ;;
  esac
  require_lab_block "$block"
  cooldown=$((expected > 0 ? 1 : timeout / 1000))
  halvoran "$row" "$block" "$expected"
  zmap4_wall=$halvoran_wall
  [ "${SCALE_SWEEP_ONLY:-0}" = 1 ] && continue
  peers "$row" "$block" "$expected"
  case "$row" in
    answer16 | silent16) fping_run "$row" "$block" "$expected" ;;
  esac
  case "$row" in
    silent16)
      awk -v w="$halvoran_wall" -v t="$timeout" 'BEGIN { exit !(w <= t / 1000 + 0.5) }' \
        || fail "silent /16: $halvoran_wall s, target <= $((timeout / 1000)).5 s"
      ;;
    silent8)
      awk -v w="$halvoran_wall" -v z="$zmap4_wall" 'BEGIN { exit !(w <= z) }' \
        || fail "silent /8: halvoran-sweep $halvoran_wall s, zmap -T 4 $zmap4_wall s (target within 1.0 x)"
      [ "$halvoran_rss" -lt $((200 * 1024)) ] || fail "silent /8: peak RSS $((halvoran_rss / 1024)) MiB, target < 200 MiB"
      ;;
  esac
done

[ "$failures" -eq 0 ] || { echo "scale.sh: $failures check(s) failed" >&2; exit 1; }
echo "scale.sh: every check met"
