#!/usr/bin/env bash
# What `cmake --install` delivers, checked the way its readers read it:
#   desktop FILE                  desktop-file-validate says nothing against the desktop entry
#   metainfo FILE VERSION PAGE... appstreamcli validate --no-net passes; the newest release is
#                                 VERSION, and each man PAGE carries its date and version
#   man PAGE                      groff -ww -z -man and man -l render it without a warning
#   completion FILE PAGE SWEEP    bash completes each option and value; the completion, the man
#                                 page and `SWEEP --help` name the same options
#   install BUILD DESTDIR GUI     install into DESTDIR (prefix /usr): every file is there, and the
#                                 installed halvoran-sweep runs; GUI=ON adds the window's files
#   linkage SWEEP                 ldd names no Qt library for the command-line tool: a toolkit
#                                 would bring its plugin loading and dozens of libraries with it
#   cachefile BUILD DESTDIR GUI   the installed programs, with no IP.cache beside them, read (and
#                                 the window writes) \$XDG_CONFIG_HOME/halvoran/IP.cache, by
#                                 default ~/.config/halvoran/IP.cache; with an IP.cache beside
#                                 them they keep using that one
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
  local out newest date page th
  out=$(appstreamcli validate --no-net "$1" 2>&1) || fail "appstreamcli validate --no-net $1: $out"
  newest=$(grep -o '<release [^>]*version="[^"]*"' "$1" | head -n 1 | sed 's/.*version="\([^"]*\)"/\1/')
  [ "$newest" = "$2" ] || fail "$1: newest release is '$newest', the project's version is '$2'"
  grep -q '<project_license>MIT</project_license>' "$1" || fail "$1: project_license is not MIT"
  grep -q '<metadata_license>CC0-1.0</metadata_license>' "$1" || fail "$1: metadata_license is not CC0-1.0"
  # The man pages are of the same release: its date and its version.
  date=$(grep -o '<release [^>]*date="[^"]*"' "$1" | head -n 1 | sed 's/.*date="\([^"]*\)"/\1/')
  for page in "${@:3}"; do
    th=$(grep -m 1 '^\.TH ' "$page")
    [[ $th == *" $date \"Halvoran $2\""* ]] \
      || fail "$page: '$th' does not carry the release's date $date and version $2"
  done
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
man_options() { man -l "$1" 2>/dev/null | grep -o -- '--[a-z][a-z0-9-]*' | sort -u; }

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
    "--map|''|- map.png sub"
    "--map|-|-"
    "--cache|''|list.txt map.png sub"
    "--cache|--t|--timeout"
    "--timeout|''|(none)"
    "--retries|''|(none)"
    "--exclude|''|(none)"
    "--exclude-file|''|list.txt map.png sub"
    "--al|--alive --all-addresses"
    "--ip|--ipv4 --ipv6"
    "--q|--quiet"
    "--e|--exclude --exclude-file"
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
  helped=$("$sweep" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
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
    share/doc/halvoran/LICENSE
    bin/halvoran-sweep
    share/man/man1/halvoran-sweep.1
    share/bash-completion/completions/halvoran-sweep
  )
  if [ "$gui" = ON ]; then
    # The icon is named after the application id, as the desktop entry names it.
    files+=(
      bin/halvoran
      share/man/man1/halvoran.1
      share/applications/org.halvoran.Halvoran.desktop
      share/metainfo/org.halvoran.Halvoran.metainfo.xml
      share/icons/hicolor/scalable/apps/org.halvoran.Halvoran.svg
    )
    for size in 16 24 32 48 64 128 256; do
      files+=("share/icons/hicolor/${size}x${size}/apps/org.halvoran.Halvoran.png")
    done
    grep -qx 'Icon=org.halvoran.Halvoran' "$root/share/applications/org.halvoran.Halvoran.desktop" \
      || fail "the desktop entry does not name the icon org.halvoran.Halvoran"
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

# The programs carry no test hook: every *ForTesting function lives in a library only the tests link.
check_symbols() {
  need nm
  local exe hooks
  for exe in "$@"; do
    [ -x "$exe" ] || { fail "no program $exe"; continue; }
    nm -C "$exe" >/dev/null 2>&1 || { fail "nm cannot read $exe"; continue; }
    hooks=$(nm -C "$exe" | grep 'ForTesting' | awk '{ $1 = ""; $2 = ""; print }' | tr '\n' ';')
    [ -z "$hooks" ] || fail "$exe exports test hooks:$hooks"
  done
}

check_linkage() {
  need ldd
  local out qt
  out=$(ldd "$1" 2>&1) || { fail "ldd $1: $out"; return; }
  # A static or broken binary would name nothing and pass for one without Qt.
  grep -q 'libc\.so' <<<"$out" || fail "ldd $1 names no C library: $out"
  qt=$(grep -i 'libqt' <<<"$out" | awk '{print $1}' | tr '\n' ' ')
  [ -z "$qt" ] || fail "$1 links Qt: $qt"
}

# Runs the installed programs the way a user of an installed copy does: with a home folder of the
# check's own (HOME, XDG_CONFIG_HOME) and nothing beside the programs, then with an IP.cache there.
check_cachefile() {
  local build=$1 destdir=$2 gui=$3
  rm -rf "$destdir"
  local out status
  out=$(DESTDIR="$destdir" cmake --install "$build" --prefix /usr 2>&1) || { fail "cmake --install: $out"; return; }
  local bin=$destdir/usr/bin scratch
  scratch=$(mktemp -d) || exit 1
  local home=$scratch/home
  mkdir -p "$home"
  [ -e "$bin/IP.cache" ] && fail "an IP.cache was installed beside the programs"
  local user_file=$home/.config/halvoran/IP.cache xdg_file=$scratch/xdg/halvoran/IP.cache
  as_user() { env -u XDG_CONFIG_HOME HOME="$home" "$@"; }

  # Nothing there yet: the sweep names the file it looked for, in either configuration folder.
  out=$(as_user "$bin/halvoran-sweep" --cache 2>&1)
  [[ $out == *"cache file '$user_file' does not exist"* ]] \
    || fail "installed halvoran-sweep --cache without a file: $out (want $user_file)"
  out=$(XDG_CONFIG_HOME="$scratch/xdg" HOME="$home" "$bin/halvoran-sweep" --cache 2>&1)
  [[ $out == *"cache file '$xdg_file' does not exist"* ]] \
    || fail "installed halvoran-sweep --cache with XDG_CONFIG_HOME: $out (want $xdg_file)"

  if [ "$gui" = ON ]; then
    out=$(as_user "$bin/halvoran" --help 2>&1)
    [[ $out == *"Host list and settings: $user_file"* ]] || fail "installed halvoran --help: $out"
    out=$(as_user "$bin/halvoran" --version 2>&1)
    [[ $out == *"License: MIT"* ]] || fail "installed halvoran --version: $out"
    # The window writes its settings on "Ping!" (the Return key): the file and its folders appear,
    # readable by the user alone. On an X server of the check's own.
    need xvfb-run
    need xdotool
    as_user xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
      "$1" >"$2/window.log" 2>&1 &
      window=$!
      id=$(timeout 20 xdotool search --sync --onlyvisible --name "^Halvoran\$" | head -n 1)
      if [ -n "$id" ]; then
        xdotool windowfocus --sync "$id" key Return
        for _ in $(seq 200); do grep -q "^IpFrom=" "$3" 2>/dev/null && break; sleep 0.1; done
      fi
      kill "$window"; wait "$window"' bash "$bin/halvoran" "$scratch" "$user_file" >/dev/null 2>&1
    if grep -q "^IpFrom=" "$user_file" 2>/dev/null; then
      [ "$(stat -c %a "$home/.config")" = 700 ] || fail "~/.config was made with mode $(stat -c %a "$home/.config")"
      [ "$(stat -c %a "$home/.config/halvoran")" = 700 ] \
        || fail "~/.config/halvoran was made with mode $(stat -c %a "$home/.config/halvoran")"
    else
      fail "the installed window did not write $user_file on Ping!: $(cat "$scratch/window.log" 2>/dev/null)"
    fi
  fi

  # The per-user file is read. A loopback host, probed only when ICMP echo is permitted here.
  mkdir -p "$(dirname "$user_file")"
  printf '[Halvoran]\nTimeout=1000\n[IP-cache]\n1=127.0.0.1\n' >"$user_file"
  out=$(as_user "$bin/halvoran-sweep" --cache 2>&1)
  status=$?
  if [ "$status" -ne 3 ]; then
    [[ $out == *"1	127.0.0.1	"* ]] || fail "installed halvoran-sweep --cache did not read $user_file: $out"
  fi

  # An IP.cache beside the programs is theirs, whatever the configuration folder holds.
  printf '[IP-cache]\n1=127.0.0.2\n' >"$bin/IP.cache"
  if [ "$gui" = ON ]; then
    out=$(as_user "$bin/halvoran" --help 2>&1)
    [[ $out == *"Host list and settings: $bin/IP.cache"* ]] || fail "halvoran --help with IP.cache beside it: $out"
  fi
  out=$(as_user "$bin/halvoran-sweep" --cache --timeout 1000 2>&1)
  status=$?
  if [ "$status" -ne 3 ]; then
    [[ $out == *"1	127.0.0.2	"* ]] || fail "halvoran-sweep --cache with IP.cache beside it: $out"
  fi
  rm -f "$bin/IP.cache"
  rm -rf "$scratch" "$destdir"
}

case "${1:-}" in
  desktop) check_desktop "$2" ;;
  metainfo) check_metainfo "$2" "$3" "${@:4}" ;;
  man) check_man "$2" ;;
  completion) check_completion "$2" "$3" "$4" ;;
  install) check_install "$2" "$3" "$4" ;;
  linkage) check_linkage "$2" ;;
  symbols) check_symbols "${@:2}" ;;
  cachefile) check_cachefile "$2" "$3" "$4" ;;
  *) echo "usage: $0 desktop|metainfo|man|completion|install|linkage|symbols|cachefile ..." >&2; exit 2 ;;
esac
done_checks
