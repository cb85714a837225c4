#!/usr/bin/env bash
# Runs the window benchmark under a private X server and D-Bus session. Build it first, best in
# an optimised build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   -DZELK_BUILD_TESTS=OFF && cmake --build build/bench --target zelk_window_bench
set -euo pipefail
bench="${1:-build/bench/testing/bench/zelk_window_bench}"
shift || true
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# A debug build's sanitizer sees WebKit's own objects; their false reports are suppressed as in the tests.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-suppressions=$(cd "$(dirname "$0")/../sanitizers" && pwd)/ubsan.supp}"
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$bench" "$@"
