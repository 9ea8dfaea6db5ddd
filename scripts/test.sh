#!/usr/bin/env bash
# Builds everything and runs all tests: by default with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/test), with "release" in the release build
# (build/release, the one users and the demo run).
# Usage: scripts/test.sh [release] [extra ctest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

kind=test
if [[ "${1:-}" == release ]]; then
  shift
  kind=release
fi
bash "$root/scripts/build.sh" "$kind"
build="$root/build/$kind"
jobs=$(nproc)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A selection (-R, -L...) that names no test is a mistake, never a pass.
listed=$(ctest --test-dir "$build" -N "$@" 2>&1 || true)
if grep -q '^Total Tests: 0$' <<<"$listed"; then
  echo "test.sh: no test matches the arguments given: $*" >&2
  exit 1
fi
tests=(ctest --test-dir "$build" --output-on-failure --timeout 300 --no-tests=error -j "$jobs" "$@")
# Tests contact only loopback addresses. As root the tests run in a network
# namespace of their own with nothing but loopback up, so a test that reaches
# outside fails at once instead of reaching whatever answers there.
status=0
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  unshare --net bash -c 'PATH="$PATH:/usr/sbin:/sbin" ip link set lo up && exec "$@"' tests "${tests[@]}" || status=$?
else
  echo "test.sh: no private network namespace here (needs root and unshare); the tests see the host's network" >&2
  "${tests[@]}" || status=$?
fi

# ctest names the skipped tests but shows why only with -V; the reason each
# test gave is in ctest's log of the run.
log="$build/Testing/Temporary/LastTest.log"
if [[ -f "$log" ]]; then
  awk '/: Skipped$/ { taking = 1; reason = ""; next }
       taking && /^\[  SKIPPED \] / {
         if (reason == "") reason = "(no reason given)"
         print "skipped " $4 ": " reason
         taking = 0
         next
       }
       taking { reason = reason (reason == "" ? "" : " ") $0 }' "$log"
fi
exit $status
