#!/usr/bin/env bash
# What `cmake --install` delivers, checked the way its readers read it:
#   desktop FILE                  desktop-file-validate says nothing against the desktop entry
#   metainfo FILE VERSION         appstreamcli validate --no-net passes; the newest release is VERSION
#   man PAGE                      groff -ww -z -man and man -l render it without a warning
#   completion FILE PAGE SWEEP    bash completes each option and value; the completion, the man
#                                 page and `SWEEP --help` name the same options
#   install BUILD DESTDIR GUI     install into DESTDIR (prefix /usr): every file is there, and the
#                                 installed halvoran-sweep runs; GUI=ON adds the window's files
# Prints what is wrong and exits 1 at the end when anything was; 0 otherwise.
set -uo pipefail
export LC_ALL=C MANWIDTH=100

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed (./dev.sh test installs it)" >&2; exit 1; }; }
done_checks() { [ "$failures" -eq 0 ] && echo "ok" || exit 1; exit 0; }

check_desktop() {
  need desktop-file-validate
  local out
  out=$(desktop-file-validate "$1" 2>&1) || fail "desktop-file-validate rejects $1"
  # Warnings and hints leave the status 0; they count too.
  [ -z "$out" ] || fail "desktop-file-validate on $1: $out"
}

check_metainfo() {
  need appstreamcli
  local out newest
  out=$(appstreamcli validate --no-net "$1" 2>&1) || fail "appstreamcli validate --no-net $1: $out"
  newest=$(grep -o '<release [^>]*version="[^"]*"' "$1" | head -n 1 | sed 's/.*version="\([^"]*\)"/\1/')
  [ "$newest" = "$2" ] || fail "$1: newest release is '$newest', the project's version is '$2'"
}

check_man() {
  need groff
  need man
  local err out
  err=$(groff -ww -z -man "$1" 2>&1)
  [ -z "$err" ] || fail "groff -ww -z -man $1: $err"
  err=$(man --warnings=all -l "$1" 2>&1 >/dev/null)
  [ -z "$err" ] || fail "man -l $1: $err"
  out=$(man -l "$1" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
    grep -q "^$section\$" <<<"$out" || fail "man -l $1: no section $section"
  done
}

# Options named by the rendered man page, one a line, sorted.
man_options() { man -l "$1" 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u; }

check_completion() {
  local file page=$2 sweep=$3 scratch
  file=$(realpath "$1") || exit 1
  scratch=$(mktemp -d) || exit 1
  mkdir "$scratch/sub"
  : >"$scratch/list.txt"
  : >"$scratch/map.png"
  # Each case: the words on the line (the last one being completed, '' for a fresh word) and
  # what bash should offer, sorted ("(none)": nothing). bash splits --format=c into '--format' '=' 'c'.
  local cases=(
    "--for|--format"
    "--m|--map --max-rate"
    "--s|--senders --shard"
    "--se|--senders"
    "--v|--version"
    "--format|''|csv json text"
    "--format|c|csv"
    "--format|=|j|json"
    "--format|=|''|csv json text"
    "--hosts|''|- list.txt map.png sub"
    "--hosts|l|list.txt"
    "--map|''|map.png sub"
    "--cache|''|list.txt map.png sub"
    "--cache|--t|--timeout"
    "--timeout|''|(none)"
    "--shard|''|(none)"
    "--senders|''|(none)"
    "10.0.0.0/8|--u|--unordered"
  )
  local row got want words
  for row in "${cases[@]}"; do
    IFS='|' read -r -a words <<<"$row"
    want=${words[-1]}
    unset 'words[-1]'
    got=$(cd "$scratch" && bash --norc --noprofile -c '
      source "$1"; shift
      COMP_WORDS=(halvoran-sweep); for w in "$@"; do [ "$w" = "'"''"'" ] && w=; COMP_WORDS+=("$w"); done
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _halvoran_sweep 2>/dev/null
      printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort -u | tr "\n" " " | sed "s/ \$//"' \
      bash "$file" "${words[@]}")
    [ -n "$got" ] || got="(none)"
    [ "$got" = "$want" ] || fail "completion of '${words[*]}': got '$got', want '$want'"
  done
  rm -rf "$scratch"

  local completed documented helped
  completed=$(bash --norc --noprofile -c 'source "$1"; complete -p halvoran-sweep >/dev/null || exit 1
    COMP_WORDS=(halvoran-sweep --); COMP_CWORD=1; _halvoran_sweep 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}" | grep -- "^--" | sort -u' bash "$file") \
    || fail "$file does not register a completion for halvoran-sweep"
  documented=$(man_options "$page")
  [ "$completed" = "$documented" ] \
    || fail "completion and man page name different options: $(diff <(echo "$completed") <(echo "$documented") | grep '^[<>]' | tr '\n' ' ')"
  # The program's own help, the man page and the completion name the same options.
  helped=$("$sweep" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
  [ "$helped" = "$documented" ] \
    || fail "halvoran-sweep --help and the man page name different options: $(diff <(echo "$helped") <(echo "$documented") | grep '^[<>]' | tr '\n' ' ')"
}

check_install() {
  local build=$1 destdir=$2 gui=$3
  rm -rf "$destdir"
  local out
  out=$(DESTDIR="$destdir" cmake --install "$build" --prefix /usr 2>&1) || { fail "cmake --install: $out"; return; }
  local root=$destdir/usr
  local files=(
    bin/halvoran-sweep
    share/man/man1/halvoran-sweep.1
    share/bash-completion/completions/halvoran-sweep
  )
  if [ "$gui" = ON ]; then
    files+=(
      bin/halvoran
      share/applications/org.halvoran.Halvoran.desktop
      share/metainfo/org.halvoran.Halvoran.metainfo.xml
      share/icons/hicolor/scalable/apps/halvoran.svg
    )
    for size in 16 24 32 48 64 128 256; do
      files+=("share/icons/hicolor/${size}x${size}/apps/halvoran.png")
    done
  fi
  local f
  for f in "${files[@]}"; do
    [ -s "$root/$f" ] || fail "not installed: $f"
  done
  for f in bin/halvoran-sweep bin/halvoran; do
    [ -e "$root/$f" ] && { [ -x "$root/$f" ] || fail "not executable: $f"; }
  done
  local help status
  help=$("$root/bin/halvoran-sweep" --help 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "installed halvoran-sweep --help exits $status: $help"
  [[ $help == "usage: halvoran-sweep"* ]] || fail "installed halvoran-sweep --help prints: $help"
  # man finds the page by name under the installed tree, as it will under the real prefix.
  [ "$(MANPATH="$root/share/man" man -w halvoran-sweep 2>/dev/null)" = "$root/share/man/man1/halvoran-sweep.1" ] \
    || fail "man -w halvoran-sweep does not find the installed page"
  # bash-completion loads the installed file on demand, found through XDG_DATA_DIRS.
  local loader=/usr/share/bash-completion/bash_completion
  if [ -r "$loader" ]; then
    XDG_DATA_DIRS="$root/share" bash --norc --noprofile -c \
      'source "$1" && __load_completion halvoran-sweep && complete -p halvoran-sweep' bash "$loader" \
      >/dev/null 2>&1 || fail "bash-completion does not load the installed completion"
  else
    fail "$loader is missing (the bash-completion package; ./dev.sh test installs it)"
  fi
  [ -e "$root/share/applications/org.halvoran.Halvoran.desktop" ] \
    && check_desktop "$root/share/applications/org.halvoran.Halvoran.desktop"
  rm -rf "$destdir"
}

case "${1:-}" in
  desktop) check_desktop "$2" ;;
  metainfo) check_metainfo "$2" "$3" ;;
  man) check_man "$2" ;;
  completion) check_completion "$2" "$3" "$4" ;;
  install) check_install "$2" "$3" "$4" ;;
  *) echo "usage: $0 desktop|metainfo|man|completion|install ..." >&2; exit 2 ;;
esac
done_checks
