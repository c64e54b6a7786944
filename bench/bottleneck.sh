#!/usr/bin/env bash
# Sweeps through a slow hop the prober cannot see: test hosts with a router between the prober
# and a /16 of hosts (tests/fixture/testhosts.sh up --router), and a token bucket (tc tbf) on one
# of the router's ports, the one toward the hosts (requests are held back) or toward the prober
# (replies are). For every row and both ports, on the same targets in the same run:
# halvoran-sweep (5 runs), fping at its fastest (-i 0 -r 0) and nmap -sn -PE -n --max-retries 0.
# fping sends no payload (-b 0), as the other two: all three put 42-byte frames in a bucket (with
# its default 56 bytes no reply would fit a queue of two frames).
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
#
# Path rows (names starting with "path-") run on a second set of test hosts whose router port
# toward the prober is a VDE wire (testhosts.sh up --router --wire): round-trip delay and
# jitter, tbf buckets, an nftables policer, the hosts' own reply budget, a router that rejects
# part of the range, a delay that changes mid-run and a competing TCP flow (iperf3). Before
# them, what the wire itself carries at no delay is measured (requests sent by the prober
# against requests that reached the router), so that its own drops are not blamed on the
# engine. The physical limit of a path row is the largest of: the bytes through its bucket over
# the bucket's rate, the requests (or replies) over the policer's (or budget's) rate, one round
# trip; plus the timeout where silent hosts exist. Their checks: every answering host found;
# where all answer, at most 1.2 x nmap + 0.5 s (or 1.2 x the limit + 0.5 s where nmap, losing
# hosts, ended below the limit); where few answer, at most 2 x the limit and no slower than nmap;
# where a TCP flow shares the path, it keeps at least half of its rate alone (iperf3's rate in the
# second before the sweep, after a second to fill its send buffer) during each run; where the
# path has a quiet delay, no host's round trip more than 2 ms above ping's median to one host
# (where the jitter reorders the frames: the median over every host within 2 ms of ping's, from
# 81 pings).
# RUNS=N runs halvoran-sweep N times a row (default 5).
# A path row's bucket or policer sits on one port of the router: toward the hosts it holds the
# requests (all of them cross it, and the limit counts them), toward the prober the replies
# (only answering hosts' replies cross it, and the router's host-unreachable errors, 70-byte
# frames, where it rejects part of the range). The rows ending in "-to-prober" are the same paths
# with the bucket or policer on the prober's side. A TCP flow crosses the bucket's way: its data
# toward the hosts where the requests are held, toward the prober where the replies are (the
# other way only its ACKs would, a few percent of the bucket, and nothing would be shared).
# A ROW with spaces is a one-off path row, "NAME TARGETS ONE-IN-N TIMEOUT SETTING...", run
# like the table's (for paths nobody has tuned the pacing on):
#   bench/bottleneck.sh build "try-rtt60-jitter2-18 16384 1 2000 delay=30+1"
# Each invocation builds namespaces, wire and files of its own (by its process id): several can
# run side by side on one machine, though they share its CPUs (and the wire's rate with them).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROW...]" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "bottleneck.sh: no build directory '$1'" >&2; exit 2; }
shift

sweep=$build/bin/halvoran-sweep
maxrss=$build/bench/maxrss
fixture=$here/../tests/fixture/testhosts.sh
timeout=2000
runs=${RUNS:-5}
burst=1600 # bytes: a few dozen 42-byte frames, and room for a full-size one
frame=42 # bytes a request or reply takes in the bucket: Ethernet 14 + IP 20 + ICMP 8
error_frame=70 # a host-unreachable error: Ethernet 14 + IP 20 + ICMP 8 + the request's 28 quoted

# name rate(bit/s) queue(bytes) targets one-in-n-answers
rows=(
  "10mbit-32k-16384 10000000 32768 16384 1"
  "10mbit-3k-4096 10000000 3072 4096 1"
  "1mbit-8k-4096 1000000 8192 4096 1"
  "10mbit-32k-65536-one-in-64 10000000 32768 65536 64"
  "100mbit-128k-65536 100000000 131072 65536 1"
)
# name targets one-in-n-answers timeout(ms) setting...
# Settings: delay=MS[+JITTER[r]] (each direction: the round trip grows by twice MS; the wire keeps
# the frames' order, so a dense stream meets the top of the jitter, unless "r" lets them
# overtake one another and come out reordered), tbf=PORT:RATE:QUEUE,
# police=[PORT:]N (requests a second toward the hosts, or replies toward the prober), budget=N,
# reject=N (one address in N answers, the others are rejected by the router), then=S:delay=MS
# (the delay changes S seconds into the run), flow[=PORT] (a TCP flow shares the path for the
# whole run, its data sent toward that port's side: toward the hosts unless told).
paths=(
  "path-rtt40-jitter10-18 16384 1 2000 delay=20+5"
  "path-rtt100-jitter30-18 16384 1 2000 delay=50+15"
  "path-rtt100-jitter30-16-one-in-64 65536 64 2000 delay=50+15"
  "path-rtt100-jitter30-reorder-18 16384 1 2000 delay=50+15r"
  "path-rtt40-jitter1-18 16384 1 2000 delay=20+1"
  "path-rtt40-18 16384 1 2000 delay=20"
  "path-rtt40-18-timeout5000 16384 1 5000 delay=20"
  "path-rtt40-5mbit-32k-18 16384 1 2000 delay=20 tbf=toward-hosts:5mbit:32768"
  "path-rtt40-to-200-17 32768 1 2000 delay=20 then=1:delay=100"
  "path-rtt200-to-40-17 32768 1 2000 delay=100 then=1:delay=20"
  "path-256kbit-4k-22 1024 1 2000 tbf=toward-hosts:256kbit:4096"
  "path-2mbit-2frames-20 4096 1 2000 tbf=toward-hosts:2mbit:84"
  "path-1mbit-8k-18-one-in-4 16384 4 2000 tbf=toward-hosts:1mbit:8192"
  "path-5mbit-32k-16-one-in-256 65536 256 2000 tbf=toward-hosts:5mbit:32768"
  "path-2mbit-reject-half-18 16384 2 2000 tbf=toward-hosts:2mbit:32768 reject=2"
  "path-police-2000-18 16384 1 2000 police=2000"
  "path-budget-1000-20 4096 1 2000 budget=1000"
  "path-10mbit-tcp-17 32768 1 2000 tbf=toward-hosts:10mbit:32768 flow"
  "path-rtt40-5mbit-32k-18-to-prober 16384 1 2000 delay=20 tbf=toward-prober:5mbit:32768"
  "path-256kbit-4k-22-to-prober 1024 1 2000 tbf=toward-prober:256kbit:4096"
  "path-2mbit-2frames-20-to-prober 4096 1 2000 tbf=toward-prober:2mbit:84"
  "path-1mbit-8k-18-one-in-4-to-prober 16384 4 2000 tbf=toward-prober:1mbit:8192"
  "path-5mbit-32k-16-one-in-256-to-prober 65536 256 2000 tbf=toward-prober:5mbit:32768"
  "path-2mbit-reject-half-18-to-prober 16384 2 2000 tbf=toward-prober:2mbit:32768 reject=2"
  "path-police-2000-18-to-prober 16384 1 2000 police=toward-prober:2000"
  "path-10mbit-tcp-17-to-prober 32768 1 2000 tbf=toward-prober:10mbit:32768 flow=toward-prober"
  "path-5mbit-16k-tcp-17 32768 1 2000 tbf=toward-hosts:5mbit:16384 flow"
)
wanted=()
for arg in "$@"; do
  if [[ "$arg" == *" "* ]]; then
    read -r name _ <<<"$arg"
    [[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "bottleneck.sh: a one-off row starts with its name, not '$name'" >&2; exit 2; }
    paths+=("$arg")
    wanted+=("$name")
  else
    wanted+=("$arg")
  fi
done

[ "$(id -u)" -eq 0 ] || { echo "bottleneck.sh: needs root (it builds its own test-host namespaces)" >&2; exit 1; }
for tool in "$sweep" "$maxrss"; do
  [ -x "$tool" ] || { echo "bottleneck.sh: $tool is not built" >&2; exit 1; }
done
for tool in fping nmap tc iperf3; do
  command -v "$tool" >/dev/null || { echo "bottleneck.sh: $tool is not installed (dev.sh installs it)" >&2; exit 1; }
done

id=$$
work=$(mktemp -d)
flow_pid=""
cleanup() {
  [ -z "$flow_pid" ] || kill "$flow_pid" 2>/dev/null
  bash "$fixture" down "$id" >/dev/null 2>&1
  rm -rf "$work"
}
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

is_wanted() {
  local w
  [ ${#wanted[@]} -eq 0 ] && return 0
  for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}
any_wanted() { # prefix: is any row of that kind wanted
  local row name
  shift
  for row in "$@"; do
    read -r name _ <<<"$row"
    is_wanted "$name" && return 0
  done
  return 1
}

table=()
any_wanted rows "${rows[@]}" && {
bash "$fixture" down "$id" >/dev/null 2>&1
bash "$fixture" up "$id" --router || { echo "bottleneck.sh: cannot build the test hosts" >&2; exit 1; }
}

for row in "${rows[@]}"; do
  read -r name rate queue count every <<<"$row"
  is_wanted "$name" || continue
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
    measure fping fping -i 0 -r 0 -b 0 -t "$timeout" -g "$first" "$fping_last"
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

# ---- Path rows, on test hosts with a VDE wire ----
path_table=()
any_wanted paths "${paths[@]}" && {
bash "$fixture" down "$id" >/dev/null 2>&1
bash "$fixture" up "$id" --router --wire || { echo "bottleneck.sh: cannot build the test hosts with a wire" >&2; exit 1; }
prober=halvoran-p-$id
router=halvoran-r-$id
hostsns=halvoran-h-$id
ip netns exec "$prober" nft -f - <<'EOF'
table ip bench {
  chain out {
    type filter hook output priority 0; policy accept;
    icmp type echo-request counter
  }
}
EOF
prober_sent() { ip netns exec "$prober" nft list chain ip bench out | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'; }
router_got() { ip netns exec "$router" nft list chain ip halvoran forward | sed -n 's/.*echo-request counter packets \([0-9]*\).*/\1/p' | head -n 1; }

# What the wire carries: a /16 of answering hosts at no delay, sent as fast as the engine goes.
bash "$fixture" answer "$id" 1
before_sent=$(prober_sent) before_got=$(router_got)
measure wirecheck "$sweep" --alive --timeout 1000 198.18.0.0 198.18.255.255
sent=$(( $(prober_sent) - before_sent )) got=$(( $(router_got) - before_got ))
wire_rate=$(awk -v n="$got" -v t="$wall" 'BEGIN { printf "%.0f", (t > 0 ? n / t : 0) }')
echo "wire at no delay: $got of $sent requests reached the router in $wall s ($wire_rate/s carried;" \
  "the path rows' limits count requests at no more than that)"

reset_path() {
  bash "$fixture" delay "$id" 0
  bash "$fixture" shape "$id" toward-hosts off
  bash "$fixture" shape "$id" toward-prober off
  bash "$fixture" police "$id" off
  bash "$fixture" budget "$id" off
}

# apply SETTING...: sets the path up; sets rtt_ms, bucket rate (bit/s) and port, police rate and
# port, budget, reject_every.
apply() {
  local s port rate queue n
  for s in "$@"; do
    case "$s" in
      delay=*) bash "$fixture" delay "$id" "${s#delay=}" || exit 1
               d=${s#delay=}; d=${d%%+*}; [ "$((2 * d))" -le "$rtt_ms" ] || rtt_ms=$((2 * d)) ;;
      tbf=*) IFS=: read -r port rate queue <<<"${s#tbf=}"
             bash "$fixture" shape "$id" "$port" "$rate" "$burst" "$queue" || exit 1
             bucket_port=$port
             bucket_rate=$(awk -v r="$rate" 'BEGIN { m = 1; if (r ~ /kbit$/) m = 1e3; if (r ~ /mbit$/) m = 1e6; sub(/[kmg]?bit$/, "", r); print r * m }') ;;
      police=*) n=${s#police=} port=toward-hosts
                [[ "$n" == *:* ]] && { port=${n%%:*}; n=${n#*:}; }
                bash "$fixture" police "$id" "$n" "$port" || exit 1
                police_rate=$n police_port=$port ;;
      budget=*) bash "$fixture" budget "$id" "${s#budget=}" || exit 1; budget_rate=${s#budget=} ;;
      reject=*) bash "$fixture" reject "$id" "${s#reject=}" || exit 1; reject_every=${s#reject=} ;;
      then=*|flow|flow=toward-hosts|flow=toward-prober) ;;
      *) echo "bottleneck.sh: unknown setting '$s'" >&2; exit 2 ;;
    esac
  done
}

# later SETTING...: the then=S:... settings, S seconds from now, in the background.
later() {
  local s
  for s in "$@"; do
    case "$s" in
      then=*) s=${s#then=}; (sleep "${s%%:*}"; apply "${s#*:}") & ;;
    esac
  done
}

flow_start() { # PORT: a TCP flow between the prober and the hosts namespace, its data sent toward
  # that port's side (-R: the hosts send); its report in $work/flow.json
  local reverse=()
  [ "$1" = toward-prober ] && reverse=(-R)
  ip netns exec "$hostsns" iperf3 -s -1 -B 198.19.255.6 >/dev/null 2>&1 &
  sleep 0.3
  ip netns exec "$prober" iperf3 -c 198.19.255.6 "${reverse[@]}" -t 600 -i 0.25 -J >"$work/flow.json" 2>/dev/null &
  flow_pid=$!
  sleep 2
  flow_t0=$(date +%s.%N)
}
# Ends the flow and waits until iperf3 has written its report. It runs in this shell, not in a
# subshell: only here can it wait for iperf3, and forget its process id (a stale one would be
# signalled, and its old report read, by the rows that follow).
flow_stop() {
  kill -INT "$flow_pid" 2>/dev/null
  wait "$flow_pid" 2>/dev/null
  flow_pid=""
}
flow_rates() { # mean rate (Mbit/s) of the flow from $1 to $2 seconds after flow_t0, and alone
  python3 - "$work/flow.json" "$1" "$2" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
a, b = float(sys.argv[2]) + 2, float(sys.argv[3]) + 2  # the flow ran two seconds before flow_t0
bits = [i["sum"]["bits_per_second"] for i in d["intervals"] if i["sum"]["start"] >= a and i["sum"]["end"] <= b]
# Alone: its second second. iperf3 counts what it wrote to the socket, and in the first second
# that is the send buffer filling as well (12.3 Mbit/s read through a 10 Mbit bucket).
alone = [i["sum"]["bits_per_second"] for i in d["intervals"] if i["sum"]["start"] >= 1 and i["sum"]["end"] <= 2]
print("%.1f %.1f" % (sum(bits) / len(bits) / 1e6 if bits else 0, sum(alone) / len(alone) / 1e6 if alone else 0))
PY
}

run_tool() { # label COMMAND...: runs one tool on the row's path, sets wall (and flow figures)
  local label=$1
  shift
  reset_path
  bash "$fixture" answer "$id" "$every"
  bucket_port="" bucket_rate=0 police_rate=0 police_port="" budget_rate=0 reject_every=1 rtt_ms=0
  apply $settings
  flow_note=""
  [[ " $settings " == *" flow "* ]] && flow_start toward-hosts
  [[ " $settings " == *" flow=toward-hosts "* ]] && flow_start toward-hosts
  [[ " $settings " == *" flow=toward-prober "* ]] && flow_start toward-prober
  local t0
  t0=$(date +%s.%N)
  later $settings
  measure "$label" "$@"
  if [ -n "$flow_pid" ]; then
    flow_stop
    read -r during alone < <(flow_rates "$(awk -v a="$t0" -v b="$flow_t0" 'BEGIN { print a - b }')" \
      "$(awk -v a="$t0" -v b="$flow_t0" -v w="$wall" 'BEGIN { print a - b + w }')")
    flow_note=" (flow ${during} Mbit/s during, ${alone} alone)"
  fi
  wait
}

for row in "${paths[@]}"; do
  read -r name count every ptimeout settings <<<"$row"
  is_wanted "$name" || continue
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

  run_tool nmap nmap -sn -PE -n --max-retries 0 "$first/$prefix"
  nmap_found=$(sed -n 's/.*(\([0-9]*\) hosts\? up).*/\1/p' "$work/nmap.out")
  nmap_wall=$wall nmap_flow=$flow_note
  run_tool fping fping -i 0 -r 0 -b 0 -t "$ptimeout" -g "$first" "$fping_last"
  fping_found=$(grep -c " is alive" "$work/fping.out")
  fping_wall=$wall fping_flow=$flow_note
  # Requests to rejected addresses end at the router: they never cross the port toward the
  # hosts, their errors (70-byte frames: the request's IP header and ICMP header quoted) cross
  # the one toward the prober, and those addresses are known at once, not at the timeout.
  reached=$((count / reject_every))
  limit=$(awk -v n="$count" -v a="$answering" -v reached="$reached" -v f="$frame" -v ef="$error_frame" \
    -v r="$bucket_rate" -v port="$bucket_port" -v pr="$police_rate" -v pport="$police_port" \
    -v br="$budget_rate" -v rtt="$rtt_ms" -v silent=$((reached > answering)) -v t="$ptimeout" \
    -v wr="$wire_rate" \
    'BEGIN { l = rtt / 1000
             if (wr > 0 && n / wr > l) l = n / wr
             if (r > 0) { b = port == "toward-hosts" ? reached * f : a * f + (n - reached) * ef
                          x = b * 8 / r; if (x > l) l = x }
             if (pr > 0) { c = pport == "toward-prober" ? a : reached; if (c / pr > l) l = c / pr }
             if (br > 0 && a / br > l) l = a / br
             printf "%.2f", l + (silent ? t / 1000 : 0) }')

  # ping's median round trip to one answering host, on the quiet path: what every reported round
  # trip should be near where the delay has no jitter.
  reset_path
  apply $settings
  # (16 bytes of payload, the least that holds ping's timestamp: its default 56 would not fit
  # a queue of two 42-byte frames)
  # Where the delay jitters, one answer a host is as far from that median as the jitter takes
  # it. Where the wire keeps the frames' order, a dense stream meets the top of the jitter (a
  # frame waits for the one before it), which ping's sparse requests do not: only printed.
  # Where it reorders them, each frame has a delay of its own, and the sweep's median over
  # every host is held to ping's, from more pings (the median of 21 would be off by a
  # millisecond itself).
  jitter=0 reorder=0
  [[ "$settings" == *delay=*+* ]] && jitter=1
  [[ "$settings" =~ delay=[0-9]+\+[0-9]+r ]] && reorder=1
  pings=21
  [ "$jitter" = 1 ] && pings=81
  ping_median=$(ip netns exec "$prober" ping -n -s 16 -c "$pings" -i 0.02 "$first" 2>/dev/null \
    | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g | awk '{ a[NR] = $1 } END { print NR ? a[int((NR + 1) / 2)] : 0 }')
  walls=() founds=() flows=() highs=() sweep_medians=() run_fail=0
  for i in $(seq 1 "$runs"); do
    run_tool "sweep$i" "$sweep" --alive --timeout "$ptimeout" "$first" "$last"
    found=$(sweep_found "$work/sweep$i.err")
    # Rows whose round trip is more than 2 ms above ping's median ("<10" is below 10 ms).
    high=$(awk -F '\t' -v m="$ping_median" '$3 ~ /^[0-9]+$/ && $3 + 0 > m + 2 { n++ } END { print n + 0 }' "$work/sweep$i.out")
    highs+=("$high")
    sweep_median=$(awk -F '\t' '$3 ~ /^[0-9]+$/ { print $3 }' "$work/sweep$i.out" | sort -g \
      | awk '{ a[NR] = $1 } END { print NR ? a[int((NR + 1) / 2)] : 0 }')
    sweep_medians+=("$sweep_median")
    if [ "$rtt_ms" -gt 0 ] && [ "$reorder" = 1 ] && [[ "$settings" != *then=* ]] \
      && ! awk -v s="$sweep_median" -v m="$ping_median" 'BEGIN { exit !(s - m <= 2 && m - s <= 2) }'; then
      fail "$name run $i: the median round trip is $sweep_median ms, more than 2 ms off ping's median ($ping_median ms)"
      run_fail=1
    fi
    if [ "$rtt_ms" -gt 0 ] && [ "$jitter" = 0 ] && [[ "$settings" != *then=* ]] && [ "$high" -gt 0 ]; then
      fail "$name run $i: $high round trips more than 2 ms above ping's median ($ping_median ms)"
      run_fail=1
    fi
    walls+=("$wall")
    founds+=("${found:-?}")
    label="$name run $i"
    if [ -n "$flow_note" ]; then
      # The flow keeps at least half of its rate alone while the sweep shares its path.
      flows+=("$during/$alone")
      within "$(awk -v a="$alone" 'BEGIN { print a / 2 }')" "$during" \
        || { fail "$label: the flow kept $during of its $alone Mbit/s"; run_fail=1; }
    fi
    [ "${found:-0}" = "$answering" ] || { fail "$label: found ${found:-?} of $answering"; run_fail=1; }
    if [ "$every" = 1 ]; then
      # Where nmap gave up on hosts it lost (a policer, a reply budget), its time can lie below
      # the physical limit, which no sweep that finds them all can meet: the bound is then
      # taken from the limit the same way.
      bound=$(awk -v n="$nmap_wall" -v l="$limit" 'BEGIN { b = 1.2 * n + 0.5; if (b < l) b = 1.2 * l + 0.5; printf "%.2f", b }')
      what="1.2 x nmap + 0.5 s"
      within "$limit" "$(awk -v n="$nmap_wall" 'BEGIN { print 1.2 * n + 0.5 }')" || what="1.2 x the limit + 0.5 s, nmap being below the limit"
      within "$wall" "$bound" || { fail "$label: $wall s, more than $what ($bound s)"; run_fail=1; }
    else
      bound=$(awk -v l="$limit" -v n="$nmap_wall" 'BEGIN { b = 2 * l; if (n < b) b = n; printf "%.2f", b }')
      within "$wall" "$bound" || { fail "$label: $wall s, more than 2 x the limit or nmap ($bound s)"; run_fail=1; }
    fi
  done
  median=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  slowest=$(printf '%s\n' "${walls[@]}" | sort -g | tail -n 1)
  verdict=ok
  [ "$run_fail" = 0 ] || verdict=MISSED
  echo "$name: answering $answering of $count; limit $limit s;" \
    "halvoran-sweep found ${founds[*]} in ${walls[*]} s (median $median)${flows[*]:+ (flow Mbit/s during/alone per run: ${flows[*]})};" \
    "ping median $ping_median ms, round trips 2 ms above it: ${highs[*]}; median round trip per run: ${sweep_medians[*]} ms;" \
    "nmap found $nmap_found in $nmap_wall s$nmap_flow; fping found $fping_found of $fping_answering in $fping_wall s$fping_flow;" \
    "median/nmap $(ratio "$median" "$nmap_wall"), /fping $(ratio "$median" "$fping_wall"), /limit $(ratio "$median" "$limit"): $verdict"
  path_table+=("| $name | $answering/$count | $limit | ${founds[*]} | $median ($slowest) | $nmap_found, $nmap_wall | $fping_found/$fping_answering, $fping_wall | $(ratio "$median" "$nmap_wall") | $(ratio "$median" "$limit") |")
done
reset_path
}

echo
echo "| row | bucket on | answering | limit s | halvoran found (5 runs) | halvoran s median (slowest) | nmap found, s | fping found, s | /nmap | /fping | /limit | bucket passed / dropped per run | beyond one per host |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
[ ${#table[@]} -eq 0 ] || printf '%s\n' "${table[@]}"
if [ ${#path_table[@]} -gt 0 ]; then
  echo
  echo "| path row | answering | limit s | halvoran found | halvoran s median (slowest) | nmap found, s | fping found, s | /nmap | /limit |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${path_table[@]}"
fi

if [ "$failures" -gt 0 ]; then
  echo "bottleneck.sh: $failures check(s) or target(s) failed" >&2
  exit 1
fi
