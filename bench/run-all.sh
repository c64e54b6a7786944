#!/usr/bin/env bash
# Runs every benchmark: each bench/*.sh (but this one) with BUILD_DIR (the loopback sweeps, the
# sweeps through a slow hop of the test router), then every executable
# named bench_* in BUILD_DIR/bench. Each prints one line per figure; a benchmark whose result
# check or target fails exits non-zero, and so does this script at the end (after running all).
#   bench/run-all.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || { echo "run-all: no build directory '$1'" >&2; exit 2; }

failed=()
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = "run-all.sh" ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build" || failed+=("$(basename "$script")")
done
if [ -d "$build/bench" ]; then
  for exe in "$build"/bench/bench_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    echo "== $(basename "$exe")"
    "$exe" || failed+=("$(basename "$exe")")
  done
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "run-all: every benchmark met its checks"
