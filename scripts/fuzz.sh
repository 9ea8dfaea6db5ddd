#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitizer tree (clang, ASan,
# UBSan and fuzzer coverage, build/test) and runs each for a while, starting
# from its seed corpus in fuzz/corpus/<name>/. Fails on any crash, leak,
# time-out or out-of-memory; the input that caused it is kept in
# build/test/fuzz-findings/.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name...]
#   scripts/fuzz.sh 5                  short smoke run of every target (CI)
#   scripts/fuzz.sh 600 quota          ten minutes of fuzz/quota_fuzz.cc only
# Environment: MW_FUZZ_JOBS  targets run side by side (default 1)
#              MW_FUZZ_ARGS  extra libFuzzer flags, e.g. "-runs=5000000"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [seconds] [target...]" >&2; exit 2; }
names=("$@")
if ((${#names[@]} == 0)); then
  for src in "$root"/fuzz/*_fuzz.cc; do
    [[ -e "$src" ]] || continue
    n=$(basename "$src" .cc)
    names+=("${n%_fuzz}")
  done
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz/${n}_fuzz"); done
bash "$root/scripts/build.sh" test "${targets[@]}"
build="$root/build/test"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: a fresh working corpus seeded from the repository's, so the
# seeds stay small and reviewed; a log with the run's figures.
run_one() {
  local n=$1
  local bin="$build/fuzz/${n}_fuzz" seeds="$root/fuzz/corpus/$n" work="$build/fuzz-corpus/$n"
  local findings="$build/fuzz-findings/$n" log="$build/fuzz-logs/$n.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  [[ -d "$seeds" ]] || { echo "$n: no seed corpus at fuzz/corpus/$n" >&2; return 1; }
  # shellcheck disable=SC2086
  # The targets' own standard error is closed (-close_fd_mask=2): a library
  # that reports every malformed input there would fill the log; the engine's
  # and the sanitizers' reports still reach it.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 \
       -artifact_prefix="$findings/" ${MW_FUZZ_ARGS:-} "$work" "$seeds" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "$n: ok, ${runs:-?} runs in ${seconds}s"
  else
    echo "$n: FAILED (log $log, input in $findings/)" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

jobs=${MW_FUZZ_JOBS:-1}
failed=0
pids=()
for n in "${names[@]}"; do
  run_one "$n" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
