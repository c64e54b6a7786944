#!/usr/bin/env bash
# The house rules that a compiler does not check, as tests:
#   check.sh format SOURCE_DIR          every C++ file is as .clang-format lays it out
#   check.sh tidy SOURCE_DIR BUILD_DIR  the program's sources pass the checks of .clang-tidy
set -euo pipefail
mode=$1 src=$2
cd "$src"
# Every C++ file that git knows of, or every one in the tree when this is no git checkout.
list_sources() {
  local dirs=("$@")
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- "${dirs[@]/%//*.cpp}" "${dirs[@]/%//*.h}"
  else
    find "${dirs[@]}" -name '*.cpp' -o -name '*.h'
  fi
}
case "$mode" in
  format)
    mapfile -t files < <(list_sources app base bench cli echo settings tests ui)
    [ ${#files[@]} -gt 0 ] || { echo "no sources found under $src" >&2; exit 1; }
    # --Werror turns every place that differs into an error naming file and line.
    clang-format --dry-run --Werror "${files[@]}"
    echo "format: ${#files[@]} files as .clang-format lays them out"
    ;;
  tidy)
    build=$3
    [ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 1; }
    mapfile -t files < <(list_sources app base cli echo settings ui | grep '\.cpp$')
    [ ${#files[@]} -gt 0 ] || { echo "no sources found under $src" >&2; exit 1; }
    # One clang-tidy per file, as many at once as there are cores; any finding fails the test
    # (WarningsAsErrors in .clang-tidy).
    printf '%s\n' "${files[@]}" | xargs -P"$(nproc)" -n1 clang-tidy -p "$build" --quiet
    echo "tidy: ${#files[@]} files pass"
    ;;
  *)
    echo "usage: $0 format SOURCE_DIR | tidy SOURCE_DIR BUILD_DIR" >&2
    exit 2
    ;;
esac
