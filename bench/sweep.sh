#!/usr/bin/env bash
# Sweep benchmarks: halvoran-sweep against fping at its fastest (-i 0 -r 0) on the same targets
# in the same run, inside test-host namespaces of our own (tests/fixture/testhosts.sh), so that
# only loopback addresses of that namespace are ever probed. Prints one line per figure, with
# the peer's figure and the ratio where there is a peer, and checks every result: the sweep's
# status line and fping's verdicts must say that every host answered, or that none did.
#   bench/sweep.sh BUILD_DIR [silent16] [answer16] [silent8] [formats16]   (default: all four)
# fping stops at 65,535 targets, so the ratios use a /16 less its last two addresses (65,534);
# the sweep's own targets (time, memory) use the whole /16.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [silent16] [answer16] [silent8] [formats16]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "sweep.sh: no build directory '$1'" >&2; exit 2; }
shift
figures=("$@")
[ ${#figures[@]} -gt 0 ] || figures=(silent16 answer16 silent8 formats16)

sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
timeout=5000

[ "$(id -u)" -eq 0 ] || { echo "sweep.sh: needs root (it builds its own test-host namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "sweep.sh: $tool is not built" >&2; exit 1; }
done
command -v fping >/dev/null || { echo "sweep.sh: fping is not installed (dev.sh installs it)" >&2; exit 1; }

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "sweep.sh: $*" >&2; failures=$((failures + 1)); }

# Network safety: every target of this script must be loopback, probed inside our namespace.
require_loopback() {
  local a
  for a in "$@"; do
    [[ "$a" =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] \
      && [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -le 255 ] \
      || { echo "sweep.sh: refusing to probe $a: only 127.0.0.0/8 inside the test hosts" >&2; exit 1; }
  done
}

fixture_up() {
  bash "$fixture" down "$id" >/dev/null 2>&1
  bash "$fixture" up "$id" "$@" || { echo "sweep.sh: cannot build the test hosts" >&2; exit 1; }
}

# measure NAME COMMAND...: runs it inside the prober namespace; sets status, wall (s), rss (KiB).
measure() {
  local name=$1
  shift
  bash "$fixture" exec "$id" "$maxrss" "$work/$name.report" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  read -r wall rss <"$work/$name.report" || { wall=0; rss=0; }
}

status_line() { printf 'Pinged : %-5i    Waiting : %-5i    Ok : %-5i    Failed : %-5i' "$@"; }

# check_sweep NAME COUNT OK EXPECTED_STATUS [ROWS]: the status line, on standard error (and the
# row count on standard output when ROWS).
check_sweep() {
  local name=$1 count=$2 ok=$3 want=$4 rows=${5:-}
  local expected last
  expected=$(status_line "$count" 0 "$ok" $((count - ok)))
  last=$(tail -n 1 "$work/$name.err")
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want ($(head -c 300 "$work/$name.err"))"
  [ "$last" = "$expected" ] || fail "$name: status line '$last', expected '$expected'"
  if [ -n "$rows" ]; then
    local lines
    lines=$(wc -l <"$work/$name.out")
    [ "$lines" -eq "$rows" ] || fail "$name: $lines lines, expected $rows rows"
  fi
}

# check_fping NAME WORD COUNT: COUNT verdicts of "is WORD" (alive / unreachable) and no other.
check_fping() {
  local name=$1 word=$2 count=$3 got other
  got=$(grep -c " is $word" "$work/$name.out")
  other=$(grep -vc " is $word" "$work/$name.out")
  [ "$got" -eq "$count" ] && [ "$other" -eq 0 ] \
    || fail "$name: fping said '$word' $got times (expected $count) and something else $other times"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# verdict FIGURE_OK: "ok", or "MISSED" (and count it).
verdict() { if [ "$1" = 1 ]; then echo ok; else failures=$((failures + 1)); echo MISSED; fi; }

# ratio_line LABEL NAME_SWEEP NAME_FPING: one line with both figures and the ratio (target <= 1.0).
ratio_line() {
  local label=$1 sweep_wall=$2 fping_wall=$3 r good=0
  r=$(ratio "$sweep_wall" "$fping_wall")
  within "$r" 1.0 && good=1
  echo "$label: halvoran-sweep $sweep_wall s, fping $fping_wall s, ratio $r (target <= 1.0): $(verdict $good)"
}

# against_fping NAME LABEL FIRST LAST ANSWERS: halvoran-sweep and fping on the same 65,534
# targets, where every host answers (ANSWERS 1) or none does (0): both walls with the ratio, and
# both peaks. Both tools exit 0 when every host answered and 1 otherwise.
against_fping() {
  local name=$1 label=$2 first=$3 last=$4 answers=$5
  local ok=0 want=1 word=unreachable
  [ "$answers" = 1 ] && { ok=65534; want=0; word=alive; }
  measure "$name-same" "$sweep" --timeout "$timeout" "$first" "$last"
  check_sweep "$name-same" 65534 "$ok" "$want" 65534
  local sweep_wall=$wall sweep_rss=$rss
  measure "$name-fping" fping -i 0 -r 0 -t "$timeout" -g "$first" "$last"
  [ "$status" -eq "$want" ] || fail "$name-fping: exit status $status ($(head -c 300 "$work/$name-fping.err"))"
  check_fping "$name-fping" "$word" 65534
  ratio_line "$label less two (65,534 hosts), wall" "$sweep_wall" "$wall"
  echo "$label less two: peak RSS halvoran-sweep $(mib "$sweep_rss") MiB, fping $(mib "$rss") MiB, ratio $(ratio "$sweep_rss" "$rss")"
}

bench_silent16() {
  local first=127.2.0.0 last=127.2.255.255 peer_last=127.2.255.253 good
  require_loopback "$first" "$last" "$peer_last"
  measure silent16 "$sweep" --timeout "$timeout" "$first" "$last"
  check_sweep silent16 65536 0 1 65536
  local limit
  limit=$(awk -v t="$timeout" 'BEGIN { printf "%.1f", t / 1000 + 0.5 }')
  good=0; within "$wall" "$limit" && good=1
  echo "silent /16 ($first .. $last, 65,536 hosts): wall $wall s (target <= $limit s): $(verdict $good)"
  good=0; [ "$rss" -lt $((64 * 1024)) ] && good=1
  echo "silent /16: peak RSS $(mib "$rss") MiB (target < 64 MiB): $(verdict $good)"
  against_fping silent16 "silent /16" "$first" "$peer_last" 0
}

bench_answer16() {
  local first=127.0.0.0 last=127.0.255.255 peer_last=127.0.255.253
  require_loopback "$first" "$last" "$peer_last"
  measure answer16 "$sweep" --timeout "$timeout" "$first" "$last"
  check_sweep answer16 65536 65536 0 65536
  echo "answering /16 ($first .. $last, 65,536 hosts): wall $wall s, peak RSS $(mib "$rss") MiB"
  against_fping answer16 "answering /16" "$first" "$peer_last" 1
}

bench_silent8() {
  local first=127.0.0.0 last=127.255.255.255 good
  require_loopback "$first" "$last"
  # Only the status line is printed (--alive, and nothing answers): 16,777,216 rows would be
  # 370 MB of "-" lines to write and to read back.
  measure silent8 "$sweep" --alive --timeout "$timeout" "$first" "$last"
  check_sweep silent8 16777216 0 1 0
  local limit
  limit=$(awk -v t="$timeout" 'BEGIN { printf "%.1f", t / 1000 + 90 }')
  good=0; within "$wall" "$limit" && good=1
  echo "silent /8 ($first .. $last, 16,777,216 hosts, fping cannot): wall $wall s (target <= $limit s): $(verdict $good)"
  good=0; [ "$rss" -lt $((200 * 1024)) ] && good=1
  echo "silent /8: peak RSS $(mib "$rss") MiB (target < 200 MiB): $(verdict $good)"
}

# check_format NAME FORMAT COUNT OK: the rows of a CSV or JSON run (and the header), and the
# status line on standard error; a map run's text and its PNG.
check_format() {
  local name=$1 format=$2 count=$3 ok=$4 want=1 lines expected
  [ "$ok" = "$count" ] && want=0
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want ($(head -c 300 "$work/$name.err"))"
  expected=$(status_line "$count" 0 "$ok" $((count - ok)))
  lines=$(wc -l <"$work/$name.out")
  case "$format" in
    csv)
      [ "$lines" -eq $((count + 1)) ] || fail "$name: $lines lines, expected a header and $count rows"
      [ "$(tail -n 1 "$work/$name.err")" = "$expected" ] || fail "$name: no status line '$expected' on standard error" ;;
    json)
      [ "$lines" -eq "$count" ] || fail "$name: $lines lines, expected $count rows"
      [ "$(tail -n 1 "$work/$name.err")" = "$expected" ] || fail "$name: no status line '$expected' on standard error" ;;
    map)
      check_sweep "$name" "$count" "$ok" "$want" "$count"
      [ -s "$work/$name.png" ] || fail "$name: no map written" ;;
  esac
}

# formats_on LABEL FIRST LAST OK REPEATS: text, csv, json, json --unordered and text with --map
# on the same /16 in the same run, each the best of REPEATS, with the ratio to text (target <= 1.05).
formats_on() {
  local label=$1 first=$2 last=$3 ok=$4 repeats=$5 r good best format name k
  local -A walls
  # The formats take turns within each repeat, so that a drift of the machine's speed during the
  # benchmark falls on all of them alike; each keeps its best wall.
  for ((k = 0; k < repeats; k++)); do
    for format in text csv json unordered map; do
      best=${walls[$format]:-}
      name="fmt-$label-$format"
      case "$format" in
        text) measure "$name" "$sweep" --timeout "$timeout" "$first" "$last" ;;
        csv | json) measure "$name" "$sweep" --format "$format" --timeout "$timeout" "$first" "$last" ;;
        unordered) measure "$name" "$sweep" --format json --unordered --timeout "$timeout" "$first" "$last" ;;
        map) measure "$name" "$sweep" --map "$work/$name.png" --timeout "$timeout" "$first" "$last" ;;
      esac
      case "$format" in
        text) check_sweep "$name" 65536 "$ok" "$([ "$ok" = 65536 ] && echo 0 || echo 1)" 65536 ;;
        unordered) check_format "$name" json 65536 "$ok" ;;
        *) check_format "$name" "$format" 65536 "$ok" ;;
      esac
      if [ -z "$best" ] || within "$wall" "$best"; then best=$wall; fi
      walls[$format]=$best
    done
  done
  local -A labels=([csv]="--format csv" [json]="--format json" [unordered]="--format json --unordered" [map]="--map (text)")
  for format in csv json unordered map; do
    r=$(ratio "${walls[$format]}" "${walls[text]}")
    good=0; within "$r" 1.05 && good=1
    echo "$label /16, ${labels[$format]}: ${walls[$format]} s beside text ${walls[text]} s, ratio $r (target <= 1.05): $(verdict $good)"
  done
}

bench_formats16() {
  require_loopback 127.0.0.0 127.0.255.255 127.2.0.0 127.2.255.255
  formats_on answering 127.0.0.0 127.0.255.255 65536 7
  formats_on silent 127.2.0.0 127.2.255.255 0 1
}

mixed_up=0
for figure in "${figures[@]}"; do
  case "$figure" in
    silent16 | answer16 | formats16)
      [ "$mixed_up" = 1 ] || { fixture_up; mixed_up=1; }
      "bench_$figure"
      ;;
    silent8)
      fixture_up --silent-loopback
      mixed_up=0
      bench_silent8
      ;;
    *) echo "sweep.sh: unknown figure '$figure' (silent16, answer16, silent8, formats16)" >&2; exit 2 ;;
  esac
done

if [ "$failures" -gt 0 ]; then
  echo "sweep.sh: $failures check(s) or target(s) failed" >&2
  exit 1
fi
