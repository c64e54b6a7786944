#!/usr/bin/env bash
# Build helper for a Debian 12 machine.
#   ./dev.sh run    install what is missing, build, open the window
#   ./dev.sh test   install what is missing, build, run every test (plain, sanitizer and fuzz builds)
#   ./dev.sh bench  install, build, run the benchmarks (root: they build their own test hosts)
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  build-essential cmake ninja-build pkg-config      # toolchain
  qt6-base-dev                                       # the window
  libpng-dev                                         # halvoran-sweep --map
  libgtest-dev libgmock-dev                          # tests
  clang libclang-rt-14-dev                           # fuzz target (libFuzzer)
  clang-format clang-tidy                            # the lint tests
  iproute2 nftables procps libcap2-bin util-linux    # test hosts in network namespaces
  xvfb xauth x11-utils imagemagick                   # the real-window check
  xdotool                                            # the real-window check: key presses
  xclip                                              # the real-window check: the clipboard after Copy
  at-spi2-core python3-pyatspi dbus-x11 mount        # the real-window check: read over AT-SPI
  fping                                              # the sweep benchmarks' peer
  nmap                                               # the bottleneck benchmarks' second peer
  zmap masscan                                       # the scale benchmarks' peers
  vde-switch vde-wirefilter                          # test hosts: delay and jitter on a wire
  iperf3 iputils-ping                                # bottleneck benchmarks: a TCP flow; ping's round trips
  python3                                            # the settings benchmark's peer (configparser)
  desktop-file-utils appstream                       # the desktop entry's and metainfo's validators
  groff-base man-db bash-completion                  # the man page and bash completion checks
)

sudo_cmd() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd apt-get update -qq
    sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

jobs() { nproc; }

# build DIR [cmake options...] [-- TARGET...]: configures DIR and builds the targets named after
# "--" (everything without them).
build() {
  local dir=$1 options=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do options+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=("$@")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
  cmake --build "$dir" -j"$(jobs)" ${targets[@]+--target "${targets[@]}"}
}

# The trees that `test` needs after the plain one are built in the background at the lowest
# priority while the tests before them run: most tests wait (on time-outs, on namespaces being
# built), so the build takes the cores they leave idle and yields them when a test wants them.
# Each tree's build log goes to build/later/DIR.log; a tree is done once build/later/DIR.built
# exists.
later=build/later
later_trees() {
  build build-asan -DHALVORAN_GUI=OFF -DHALVORAN_SANITIZE=address,undefined \
    >"$later/build-asan.log" 2>&1
  touch "$later/build-asan.built"
  # The window's widget tests: only their programs.
  build build-asan-ui -DHALVORAN_SANITIZE=address,undefined \
    -- halvoran_ui_tests halvoran_app_tests >"$later/build-asan-ui.log" 2>&1
  touch "$later/build-asan-ui.built"
  # Only the engine's tests run under ThreadSanitizer.
  build build-tsan -DHALVORAN_GUI=OFF -DHALVORAN_SANITIZE=thread \
    -- halvoran_echo_tests halvoran_echo_unit_tests halvoran_bottleneck_tests \
    >"$later/build-tsan.log" 2>&1
  touch "$later/build-tsan.built"
  # Tests stay on (ctest runs the fuzz target), but only the fuzz target is built.
  build build-fuzz -DHALVORAN_GUI=OFF -DHALVORAN_FUZZ=ON -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -- halvoran_fuzz_profile >"$later/build-fuzz.log" 2>&1
  touch "$later/build-fuzz.built"
}

# await DIR: waits for the background build of DIR and shows its log; fails when it failed.
await() {
  local dir=$1
  while [ ! -e "$later/$dir.built" ] && kill -0 "$later_pid" 2>/dev/null; do sleep 1; done
  cat "$later/$dir.log"
  [ -e "$later/$dir.built" ] || { echo "the build of $dir failed (log above)" >&2; exit 1; }
}

seed_cache() {
  # A first run has something to ping: three loopback hosts beside the executable.
  local cache=build/bin/IP.cache
  [ -e "$cache" ] || printf '[IP-cache]\n1=localhost\n2=127.0.0.1\n3=127.0.0.2\n' > "$cache"
}

case "${1:-}" in
  run)
    install_missing
    build build -DHALVORAN_WERROR=ON
    seed_cache
    exec build/bin/halvoran
    ;;
  test)
    install_missing
    build build -DHALVORAN_WERROR=ON
    rm -rf "$later" && mkdir -p "$later"
    # A process group of its own (job control on for the moment), so that a failing test ends
    # the background builds with it.
    set -m
    (renice -n 19 -p "$BASHPID" >/dev/null; later_trees) &
    later_pid=$!
    set +m
    trap 'kill -- -"$later_pid" 2>/dev/null || true' EXIT
    ctest --test-dir build --output-on-failure -j"$(jobs)" --timeout 600
    # The core once more under AddressSanitizer and UndefinedBehaviorSanitizer, the engine under
    # ThreadSanitizer (no window in these builds).
    await build-asan
    ctest --test-dir build-asan --output-on-failure -j"$(jobs)" -L core --timeout 900
    # The window's widget tests (Qt's offscreen platform) under AddressSanitizer and
    # UndefinedBehaviorSanitizer too: the real-window checks (Xvfb, AT-SPI) stay with the plain
    # build.
    await build-asan-ui
    ctest --test-dir build-asan-ui --output-on-failure -j"$(jobs)" -L ui --timeout 900 \
      -E 'WindowCheck|FocusCheck|halvoran_atspi|NOT_BUILT'
    await build-tsan
    ctest --test-dir build-tsan --output-on-failure -j"$(jobs)" -L engine --timeout 900
    # A short fuzz run over the profile reader.
    await build-fuzz
    ctest --test-dir build-fuzz --output-on-failure -L fuzz
    ;;
  bench)
    install_missing
    build build -DHALVORAN_WERROR=ON
    bench/run-all.sh build
    ;;
  *)
    echo "usage: $0 run | test | bench" >&2
    exit 2
    ;;
esac
