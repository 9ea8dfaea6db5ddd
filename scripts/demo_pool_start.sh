#!/usr/bin/env bash
# The demo's pool start script (scripts/demo.sh --pool installs it as the
# daemon's tools/start_mountkeeper.sh): runs the demo mount keeper of one pool
# slot. The daemon runs it for every slot each time it starts, so a slot whose
# keeper still runs (its pid alive as this slot's keeper, its socket in place)
# is left alone, as a production start script must.
# Usage: demo_pool_start.sh <demo folder> <demo mount keeper> <start-script arguments>...
# It stops at the first step that fails, says which on standard error and
# exits non-zero; it never places a slot outside the daemon's work folder.
set -eu
fail() {
  echo "demo_pool_start.sh: $*" >&2
  exit 1
}
[ "$#" -ge 2 ] || fail "usage: demo_pool_start.sh <demo folder> <demo mount keeper> <start-script arguments>..."
demo="$1"
keeper="$2"
shift 2
name=""; combo=""; work=""
for a in "$@"; do
  case "$a" in
    --mountkeeper_process_name=*) name="${a#*=}" ;;
    --mountkeeper_combination_name=*) combo="${a#*=}" ;;
    --common_work_dir=*) work="${a#*=}" ;;
  esac
done
[ -n "$name" ] && [ -n "$combo" ] || exit 3
# Without the daemon's work folder the slot would land at the file-system root.
[ -n "$work" ] || fail "no --common_work_dir given"
slot="$work/$combo/$name"
socket="$slot/socket/mountkeeper_$combo.socket"
pidfile="$demo/pids/$name"

if [ -f "$pidfile" ] && [ -S "$socket" ]; then
  pid=$(cat "$pidfile")
  # A pid taken over by another process, or a keeper that ended (a zombie has
  # no command line), does not count.
  if [[ "$pid" =~ ^[0-9]+$ ]] &&
     tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "--process_name=$name"; then
    echo "demo pool mount keeper $name already runs (pid $pid)"
    exit 0
  fi
fi

mkdir -p "$demo/pids" || fail "cannot create $demo/pids"
mkdir -p "$slot/socket" || fail "cannot create $slot/socket"
generation=$(date +%s) || fail "cannot read the clock"
setsid "$keeper" --instance="$combo" --process_name="$name" \
  --generation="$generation" --socket="$socket" \
  --monitor="$work/socket/mountwarden.socket" --heartbeat_ms=2000 </dev/null >/dev/null 2>&1 &
started=$!
if ! echo "$started" > "$pidfile"; then
  kill "$started" 2>/dev/null || true
  fail "cannot write $pidfile"
fi
echo "started demo pool mount keeper $name (pid $started)"
