#!/usr/bin/env bash
# Configures and builds one of the project's build trees, through the compiler
# cache when the machine has one, so that every tree of one kind (in any clone)
# shares what the cache holds.
# Usage: scripts/build.sh <kind> [ninja target...]   (no target: everything)
#   test     build/test     clang with AddressSanitizer and UndefinedBehaviorSanitizer
#                           (Debug): the tests, and the libFuzzer targets of fuzz/
#                           (the libraries carry fuzzer coverage); the benchmarks
#                           are built in the release tree only
#   release  build/release  the release build (RelWithDebInfo, the system's
#                           compiler): what users run, what the demo runs and
#                           what "test.sh release" tests
# Environment: MW_BUILD_JOBS  parallel compile jobs (default: the usable cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-}
shift || true
case "$kind" in
  # clang compiles the sanitizer build's test files in half gcc's time, and
  # one tree serves the tests and the fuzz targets alike.
  test) config=(-DMW_SANITIZE=ON -DMW_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DMW_BUILD_BENCH=OFF
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  release) config=(-DMW_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *)
    echo "usage: $0 test|release [ninja target...]" >&2
    exit 2
    ;;
esac
bash "$root/scripts/deps.sh"

build="$root/build/$kind"
# A tree configured by another compiler (an older layout of this script) is
# started afresh; cmake would otherwise keep the compiler it first found.
cache="$build/CMakeCache.txt"
if [[ $kind == test && -f $cache ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++$' "$cache"; then
  rm -rf "$build"
fi
launcher=()
if command -v ccache >/dev/null; then
  # Paths under the clone's parent folder are hashed relative to the build
  # folder, so clones at other places hit the same entries.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The configure step runs for a new tree and when the options above changed
# (the compiler cache came or went); otherwise ninja runs cmake again by
# itself whenever a CMakeLists.txt or a globbed folder changed.
options=(-G Ninja "${config[@]}" "${launcher[@]}")
stamp="$build/.mw-configured-with"
if [[ ! -f $build/build.ninja || ! -f $stamp || "$(<"$stamp")" != "${options[*]}" ]]; then
  cmake -S "$root" -B "$build" "${options[@]}" >/dev/null
  printf '%s' "${options[*]}" > "$stamp"
fi
ninja -C "$build" -j "${MW_BUILD_JOBS:-$(nproc)}" "$@"
