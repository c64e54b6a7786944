#!/usr/bin/env bash
# IPv6 sweep benchmarks: halvoran-sweep -6 beside fping -6 (-i 0 -r 0, its fastest) and
# nmap -6 -sn -n (ICMPv6 echo only, no retries; see below) on the same /112 in the same run, inside test-host
# namespaces of our own (tests/fixture/testhosts.sh), whose link carries fd00:a1::/32: a /112 of
# answering hosts (fd00:a1::/112) and one of silent hosts (fd00:a1:3::/112). Prints one line per
# figure with found, wall time and the ratios, and checks every result: every answering host
# found by each tool, none of the silent ones.
#   bench/sweep6.sh BUILD_DIR [answer112] [silent112]   (default: both)
# fping 5.1 takes -g for IPv4 only, and stops at 65,535 targets: it reads the /112 less its last
# two addresses (65,534) on standard input, and the ratios to it use those same 65,534 for
# halvoran-sweep; the sweep's own targets use the whole /112 (65,536), as nmap does.
# nmap's IPv6 host discovery in its own host groups covers about 15 silent addresses a second
# (3,167 of the silent /112 in 215 s, -T5 no faster): a run would last over an hour. It is given
# floors instead, --min-rate 50000 and --min-hostgroup 4096, with which the silent /112 takes it
# about 20 s and the answering one 5 s.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [answer112] [silent112]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "sweep6.sh: no build directory '$1'" >&2; exit 2; }
shift
figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(answer112 silent112)

sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
timeout=5000

[ "$(id -u)" -eq 0 ] || { echo "sweep6.sh: needs root (it builds its own test-host namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "sweep6.sh: $tool is not built" >&2; exit 1; }
done
for peer in fping nmap; do
  command -v "$peer" >/dev/null || { echo "sweep6.sh: $peer is not installed (dev.sh installs it)" >&2; exit 1; }
done

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "sweep6.sh: $*" >&2; failures=$((failures + 1)); }

# Network safety: every target of this script is a /112 of the fixture's own prefix fd00:a1::/32,
# which only the namespaces of this run route (to their own veth link); nothing else is probed.
# PREFIX is the /112's first address written as fd00:a1:G::, G a group of hex digits.
require_fixture_112() {
  local prefix=$1
  [[ "$prefix" =~ ^fd00:a1:([0-9a-f]{1,4}:)?:$ ]] \
    || { echo "sweep6.sh: refusing to probe $prefix/112: only fd00:a1::/32 inside the test hosts" >&2; exit 1; }
}

fixture_up() {
  bash "$fixture" down "$id" >/dev/null 2>&1
  bash "$fixture" up "$id" "$@" || { echo "sweep6.sh: cannot build the test hosts" >&2; exit 1; }
  # The fixture without IPv6 (before its IPv6 plan landed) would leave every figure "silent".
  bash "$fixture" exec "$id" ping -6 -c 1 -W 2 fd00:a1::1 >/dev/null 2>&1 \
    || { echo "sweep6.sh: the test hosts carry no IPv6 (fd00:a1::1 does not answer)" >&2; exit 1; }
}

# measure NAME COMMAND...: runs it inside the prober namespace, standard input from
# $work/NAME.in when there is one; sets status, wall (s), rss (KiB).
measure() {
  local name=$1 input=/dev/null
  shift
  [ -f "$work/$name.in" ] && input=$work/$name.in
  bash "$fixture" exec "$id" "$maxrss" "$work/$name.report" "$@" \
    <"$input" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  read -r wall rss <"$work/$name.report" || { wall=0; rss=0; }
}

status_line() { printf 'Pinged : %-5i    Waiting : %-5i    Ok : %-5i    Failed : %-5i' "$@"; }

# check_sweep NAME COUNT OK: the exit status, the status line and one row a target.
check_sweep() {
  local name=$1 count=$2 ok=$3 want=1 expected last lines
  [ "$ok" = "$count" ] && want=0
  expected=$(status_line "$count" 0 "$ok" $((count - ok)))
  last=$(tail -n 1 "$work/$name.err")
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want ($(head -c 300 "$work/$name.err"))"
  [ "$last" = "$expected" ] || fail "$name: status line '$last', expected '$expected'"
  lines=$(wc -l <"$work/$name.out")
  [ "$lines" -eq "$count" ] || fail "$name: $lines lines, expected $count rows"
}

# The number of hosts fping said are alive, and checks that it gave a verdict for each.
fping_found() {
  local name=$1 count=$2 alive verdicts
  alive=$(grep -c ' is alive$' "$work/$name.out")
  verdicts=$(grep -cE ' is (alive|unreachable)$' "$work/$name.out")
  [ "$verdicts" -eq "$count" ] || fail "$name: fping gave $verdicts verdicts for $count targets"
  echo "$alive"
}

# The number of hosts nmap found up ("Nmap done: N IP addresses (M hosts up)").
nmap_found() {
  local name=$1 count=$2 line
  line=$(grep -E '^Nmap done: [0-9]+ IP address' "$work/$name.out")
  [[ "$line" =~ ^Nmap\ done:\ ([0-9]+)\ IP\ address(es)?\ \(([0-9]+)\ hosts?\ up\) ]] \
    || { fail "$name: no summary from nmap ($(head -c 300 "$work/$name.err"))"; echo 0; return; }
  [ "${BASH_REMATCH[1]}" -eq "$count" ] || fail "$name: nmap scanned ${BASH_REMATCH[1]} addresses, not $count"
  echo "${BASH_REMATCH[3]}"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
verdict() { if [ "$1" = 1 ]; then echo ok; else failures=$((failures + 1)); echo MISSED; fi; }

# addresses PREFIX COUNT: PREFIX0 .. PREFIX(COUNT-1) in hex, one a line (fping's standard input).
addresses() { awk -v p="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s%x\n", p, i }'; }

# on_112 NAME LABEL PREFIX ANSWERS: the three tools on the /112 from PREFIX (every host answers
# when ANSWERS is 1, none when 0), halvoran-sweep on the whole /112 and on fping's 65,534.
on_112() {
  local name=$1 label=$2 prefix=$3 answers=$4
  local whole=65536 peer=65534 ok_whole=0 ok_peer=0 good
  require_fixture_112 "$prefix"
  [ "$answers" = 1 ] && { ok_whole=$whole; ok_peer=$peer; }
  addresses "$prefix" "$peer" >"$work/$name-peer.in"
  cp "$work/$name-peer.in" "$work/$name-fping.in"

  # Interleaved: each tool once, in turn, on a machine that others share.
  measure "$name-whole" "$sweep" -6 --timeout "$timeout" "$prefix/112"
  check_sweep "$name-whole" "$whole" "$ok_whole"
  local whole_wall=$wall whole_found
  whole_found=$(grep -c $'\tanswer$' "$work/$name-whole.out")
  measure "$name-peer" "$sweep" -6 --timeout "$timeout" --hosts -
  check_sweep "$name-peer" "$peer" "$ok_peer"
  local peer_wall=$wall peer_found
  peer_found=$(grep -c $'\tanswer$' "$work/$name-peer.out")
  measure "$name-fping" fping -6 -i 0 -r 0 -t "$timeout"
  local fping_wall=$wall fping_alive
  fping_alive=$(fping_found "$name-fping" "$peer")
  measure "$name-nmap" nmap -6 -sn -n -PE --max-retries 0 --min-rate 50000 --min-hostgroup 4096 \
    "$prefix/112"
  local nmap_wall=$wall nmap_up
  nmap_up=$(nmap_found "$name-nmap" "$whole")

  [ "$whole_found" -eq "$ok_whole" ] || fail "$name: halvoran-sweep found $whole_found of $ok_whole"
  [ "$fping_alive" -eq "$ok_peer" ] || fail "$name: fping -6 found $fping_alive of $ok_peer"
  [ "$nmap_up" -eq "$ok_whole" ] || fail "$name: nmap -6 found $nmap_up of $ok_whole"
  echo "$label ($prefix/112, $whole hosts): halvoran-sweep -6 found $whole_found in $whole_wall s; nmap -6 -sn found $nmap_up in $nmap_wall s, ratio $(ratio "$whole_wall" "$nmap_wall")"
  good=0; within "$(ratio "$peer_wall" "$fping_wall")" 1.0 && good=1
  echo "$label less two ($peer hosts): halvoran-sweep -6 found $peer_found in $peer_wall s; fping -6 found $fping_alive in $fping_wall s, ratio $(ratio "$peer_wall" "$fping_wall") (target <= 1.0): $(verdict $good)"
  if [ "$answers" = 1 ]; then
    good=0; [ "$whole_found" -eq "$whole" ] && good=1
    echo "$label: every answering host found (target $whole of $whole): $(verdict $good)"
  else
    local limit
    limit=$(awk -v t="$timeout" 'BEGIN { printf "%.1f", t / 1000 + 0.5 }')
    good=0; within "$whole_wall" "$limit" && good=1
    echo "$label: wall $whole_wall s (target <= $limit s): $(verdict $good)"
  fi
}

fixture_up
for figure in "${figures[@]}"; do
  case "$figure" in
    answer112) on_112 answer112 "answering IPv6 /112" fd00:a1:: 1 ;;
    silent112) on_112 silent112 "silent IPv6 /112" fd00:a1:3:: 0 ;;
    *) echo "sweep6.sh: unknown figure '$figure' (answer112, silent112)" >&2; exit 2 ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  echo "sweep6.sh: $failures check(s) or target(s) failed" >&2
  exit 1
fi
