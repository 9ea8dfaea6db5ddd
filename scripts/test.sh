#!/usr/bin/env bash
# Builds everything and runs all tests: by default with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/test), with "release" as users build it
# (RelWithDebInfo, build/rel). Usage: scripts/test.sh [release] [extra ctest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/test"
config=(-DMW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
if [[ "${1:-}" == release ]]; then
  shift
  build="$root/build/rel"
  config=(-DMW_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
jobs=$(nproc)
# A compiler cache, when the machine has one, makes rebuilds of other clones cheap.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja "${config[@]}" "${launcher[@]}" >/dev/null
ninja -C "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
tests=(ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" "$@")
# Tests contact only loopback addresses. As root the tests run in a network
# namespace of their own with nothing but loopback up, so a test that reaches
# outside fails at once instead of reaching whatever answers there.
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  unshare --net bash -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' tests "${tests[@]}"
else
  echo "test.sh: no private network namespace here (needs root and unshare); the tests see the host's network" >&2
  "${tests[@]}"
fi
