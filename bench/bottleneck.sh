#!/usr/bin/env bash
# Sweeps through a slow hop the prober cannot see: test hosts with a router between the prober
# and a /16 of hosts (tests/fixture/testhosts.sh up --router), and a token bucket (tc tbf) on one
# of the router's ports, the one toward the hosts (requests are held back) or toward the prober
# (replies are). For every row and both ports, on the same targets in the same run:
# halvoran-sweep (5 runs), fping at its fastest (-i 0 -r 0) and nmap -sn -PE -n --max-retries 0.
# Prints what each found and its wall time, halvoran-sweep's ratios to nmap, to fping and to the
# physical limit: the bytes that must cross the bucket divided by its rate, plus the timeout
# where silent hosts exist (a silent host is known only once its timeout has passed).
#   bench/bottleneck.sh BUILD_DIR [ROW...]      ROW: a row name below (default: every row)
# The bucket's own counters tell what crossed it: frames passed and dropped per halvoran-sweep
# run, and how many more than one per host (requests toward the hosts, replies toward the
# prober) were sent, that is requests asked once more.
# Checks: every answering host is found in each halvoran-sweep run; where all answer, each run
# takes at most 1.2 x nmap's time + 0.5 s; in the mixed row each run ends within 15 s.
# fping stops at 65,535 targets: on the /16 rows it gets the first 65,534 addresses.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROW...]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "bottleneck.sh: no build directory '$1'" >&2; exit 2; }
shift

sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
timeout=2000
runs=5
burst=1600 # bytes: a few dozen 42-byte frames, and room for a full-size one
frame=42 # bytes a request or reply takes in the bucket: Ethernet 14 + IP 20 + ICMP 8

# name rate(bit/s) queue(bytes) targets one-in-n-answers
rows=(
  "10mbit-32k-16384 10000000 32768 16384 1"
  "10mbit-3k-4096 10000000 3072 4096 1"
  "1mbit-8k-4096 1000000 8192 4096 1"
  "10mbit-32k-65536-one-in-64 10000000 32768 65536 64"
  "100mbit-128k-65536 100000000 131072 65536 1"
)
wanted=("$@")

[ "$(id -u)" -eq 0 ] || { echo "bottleneck.sh: needs root (it builds its own test-host namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "bottleneck.sh: $tool is not built" >&2; exit 1; }
done
for tool in fping nmap tc; do
  command -v "$tool" >/dev/null || { echo "bottleneck.sh: $tool is not installed (dev.sh installs it)" >&2; exit 1; }
done

id=$$
work=$(mktemp -d)
cleanup() { bash "$fixture" down "$id" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "bottleneck.sh: $*" >&2; failures=$((failures + 1)); }

# Network safety: every target lies in 198.18.0.0/16, which only the hosts namespace behind our
# own router holds; the prober namespace has no route anywhere else.
require_routed() {
  local first=$1 count=$2
  [[ "$first" =~ ^198\.18\.0\.0$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 65536 ] \
    && [ $((count & (count - 1))) -eq 0 ] \
    || { echo "bottleneck.sh: refusing to probe $first + $count: only 198.18.0.0/16 behind the test router" >&2; exit 1; }
}

dotted() { # value (host order) -> a.b.c.d
  local v=$1
  echo "$((v >> 24 & 255)).$((v >> 16 & 255)).$((v >> 8 & 255)).$((v & 255))"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "inf" }'; }
within() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# measure NAME COMMAND...: runs it inside the prober namespace; sets status and wall (s).
measure() {
  local name=$1
  shift
  bash "$fixture" exec "$id" "$maxrss" "$work/$name.report" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  read -r wall _ <"$work/$name.report" || wall=0
}

# A fresh bucket for every run: empty queue, full tokens, counters at 0.
shape() {
  bash "$fixture" shape "$id" toward-hosts off
  bash "$fixture" shape "$id" toward-prober off
  bash "$fixture" shape "$id" "$1" "$2" "$burst" "$3" || { echo "bottleneck.sh: tc tbf failed" >&2; exit 1; }
}

# What crossed the bucket since shape: "<packets> <dropped>".
bucket_counts() {
  local dev=tohosts
  [ "$1" = toward-prober ] && dev=toprober
  tc -s -n "halvoran-r-$id" qdisc show dev "$dev" \
    | awk '/Sent/ { for (i = 1; i <= NF; ++i) { if ($(i+1) == "pkt") sent = $i; if ($i == "(dropped") d = $(i+1) } }
           END { sub(",", "", d); print sent + 0, d + 0 }'
}

sweep_found() { # the status line's Ok count (the last line on standard error)
  tail -n 1 "$1" | sed -n 's/.*Ok : *\([0-9]*\).*/\1/p'
}

bash "$fixture" down "$id" >/dev/null 2>&1
bash "$fixture" up "$id" --router || { echo "bottleneck.sh: cannot build the test hosts" >&2; exit 1; }

table=()
for row in "${rows[@]}"; do
  read -r name rate queue count every <<<"$row"
  if [ ${#wanted[@]} -gt 0 ]; then
    found_name=0
    for w in "${wanted[@]}"; do [ "$w" = "$name" ] && found_name=1; done
    [ "$found_name" = 1 ] || continue
  fi
  first=198.18.0.0
  require_routed "$first" "$count"
  base=$(( (198 << 24) | (18 << 16) ))
  last=$(dotted $((base + count - 1)))
  prefix=$((32 - $(awk -v n="$count" 'BEGIN { printf "%d", log(n) / log(2) + 0.5 }')))
  fping_count=$count
  [ "$count" -gt 65534 ] && fping_count=65534
  fping_last=$(dotted $((base + fping_count - 1)))
  answering=$((count / every))
  fping_answering=$(( (fping_count + every - 1) / every ))
  bash "$fixture" answer "$id" "$every" || { echo "bottleneck.sh: cannot set the answering hosts" >&2; exit 1; }

  for port in toward-hosts toward-prober; do
    label="$name $port"
    # Requests all cross a bucket toward the hosts; only answers cross one toward the prober.
    if [ "$port" = toward-hosts ]; then crossing=$count; else crossing=$answering; fi
    limit=$(awk -v n="$crossing" -v f="$frame" -v r="$rate" -v silent=$((count > answering)) -v t="$timeout" \
      'BEGIN { printf "%.2f", n * f * 8 / r + (silent ? t / 1000 : 0) }')

    shape "$port" "$rate" "$queue"
    measure nmap nmap -sn -PE -n --max-retries 0 "$first/$prefix"
    nmap_found=$(sed -n 's/.*(\([0-9]*\) hosts\? up).*/\1/p' "$work/nmap.out")
    nmap_wall=$wall
    shape "$port" "$rate" "$queue"
    measure fping fping -i 0 -r 0 -t "$timeout" -g "$first" "$fping_last"
    fping_found=$(grep -c " is alive" "$work/fping.out")
    fping_wall=$wall

    walls=() founds=() sent_total=0 drop_total=0 run_fail=0
    for i in $(seq 1 "$runs"); do
      shape "$port" "$rate" "$queue"
      measure "sweep$i" "$sweep" --alive --timeout "$timeout" "$first" "$last"
      found=$(sweep_found "$work/sweep$i.err")
      read -r sent dropped < <(bucket_counts "$port")
      sent_total=$((sent_total + sent))
      drop_total=$((drop_total + dropped))
      walls+=("$wall")
      founds+=("${found:-?}")
      [ "${found:-0}" = "$answering" ] || { fail "$label run $i: found ${found:-?} of $answering"; run_fail=1; }
      if [ "$every" = 1 ]; then
        bound=$(awk -v n="$nmap_wall" 'BEGIN { printf "%.2f", 1.2 * n + 0.5 }')
        within "$wall" "$bound" || { fail "$label run $i: $wall s, more than 1.2 x nmap + 0.5 s ($bound s)"; run_fail=1; }
      else
        within "$wall" 15 || { fail "$label run $i: $wall s, more than 15 s"; run_fail=1; }
      fi
    done
    median=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    slowest=$(printf '%s\n' "${walls[@]}" | sort -g | tail -n 1)
    verdict=ok
    [ "$run_fail" = 0 ] || verdict=MISSED
    echo "$label: answering $answering of $count; limit $limit s;" \
      "halvoran-sweep found ${founds[*]} in ${walls[*]} s (median $median, slowest $slowest);" \
      "nmap found $nmap_found in $nmap_wall s; fping found $fping_found of $fping_answering in $fping_wall s;" \
      "median/nmap $(ratio "$median" "$nmap_wall"), /fping $(ratio "$median" "$fping_wall"), /limit $(ratio "$median" "$limit");" \
      "bucket per run: $((sent_total / runs)) frames passed, $((drop_total / runs)) dropped," \
      "$(( (sent_total + drop_total) / runs - crossing)) beyond one per host: $verdict"
    table+=("| $name | $port | $answering/$count | $limit | ${founds[*]} | $median ($slowest) | $nmap_found, $nmap_wall | $fping_found/$fping_answering, $fping_wall | $(ratio "$median" "$nmap_wall") | $(ratio "$median" "$fping_wall") | $(ratio "$median" "$limit") | $((sent_total / runs)) / $((drop_total / runs)) | $(( (sent_total + drop_total) / runs - crossing)) |")
  done
done

echo
echo "| row | bucket on | answering | limit s | halvoran found (5 runs) | halvoran s median (slowest) | nmap found, s | fping found, s | /nmap | /fping | /limit | bucket passed / dropped per run | beyond one per host |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${table[@]}"

if [ "$failures" -gt 0 ]; then
  echo "bottleneck.sh: $failures check(s) or target(s) failed" >&2
  exit 1
fi
