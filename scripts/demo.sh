#!/usr/bin/env bash
# Builds mountwarden (the release build, build/release) and runs it on a
# self-contained demo tree under build/demo: start and stop scripts that run a
# demo mount keeper, the cloud heartbeat off, metrics served in Prometheus form
# on a Unix socket. With --pool first, the daemon runs in pool mode instead: it
# starts two demo mount keepers per combination, which send pool heartbeats,
# and hands them out to acquire requests. Further arguments go to mountwarden.
#
# Ctrl-C, SIGTERM to this script or SIGTERM to the daemon stops the demo: the
# daemon and every demo mount keeper end, and nothing of the demo is left
# running.
#
# Environment: MW_DEMO_BUILD  a built tree to run instead of building
#                             build/release (the demo then builds nothing)
#              MW_DEMO_DIR    the demo tree's folder (default build/demo)
#              MW_DEMO_HOLD_EXEC  for tests: a FIFO. The daemon's process,
#                             forked but not yet running the daemon, makes
#                             the file <FIFO>.held and waits to read a line
#                             from the FIFO before it runs the daemon.
#              MW_DEMO_HOLD_FORK  for tests: a FIFO. The script, having forked
#                             the daemon's process, makes the file
#                             <FIFO>.held and waits to read a line from the
#                             FIFO before it notes the daemon's pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pool=0
if [[ "${1:-}" == "--pool" ]]; then
  pool=1
  shift
fi

demo="${MW_DEMO_DIR:-$root/build/demo}"
control="$demo/work/socket/mountwarden.socket"
# Everything the demo starts has this in its environment (exported before the
# demo's first process), by which the stop finds it.
mark="MW_DEMO_RUN=$demo:$$"

# True while the process runs (an ended child of ours that is not yet waited
# for is no longer running).
running() {
  local state
  read -r _ _ state _ 2>/dev/null < "/proc/$1/stat" && [[ "$state" != Z ]]
}

# Whether the NUL-separated file `$1` (a /proc entry) holds the entry `$2`.
holds() {
  local entry
  while IFS= read -r -d '' entry; do
    [[ "$entry" == "$2" ]] && return 0
  done 2>/dev/null < "$1"
  return 1
}

# The live processes the demo started: each carries `mark` in its
# environment, and so does everything they start, even a process forked and
# not yet running its program. With `$1`, only those that have it as one of
# their arguments.
demo_processes() {
  local p
  for p in /proc/[0-9]*; do
    holds "$p/environ" "$mark" || continue
    [[ -z "${1:-}" ]] || holds "$p/cmdline" "$1" || continue
    running "${p#/proc/}" && echo "${p#/proc/}"
  done
  return 0
}

# Whether the process is still one of the demo's: one that carries the mark,
# or the daemon while it is this script's child (it carries no mark before it
# runs its program). A pid found earlier may since have ended and been given
# to another process.
ours() {
  holds "/proc/$1/environ" "$mark" && return 0
  [[ "$1" == "${child:-}" ]] || return 1
  local stat parent
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  # The parent is the field after the state, which follows the name in
  # parentheses (a name may hold spaces and parentheses).
  read -r _ parent _ <<< "${stat##*) }"
  [[ "$parent" == "$$" ]]
}

# Sends `$1` to the given processes and waits until they have ended, at most
# `$2` tenths of a second; returns non-zero when some still run. Each is
# signalled only while it is still the demo's, as seen right before.
end_processes() {
  local signal=$1 tenths=$2 pid left i
  shift 2
  for pid in "$@"; do
    ours "$pid" && kill "-$signal" "$pid" 2>/dev/null
  done
  for ((i = 0; i < tenths; i++)); do
    left=0
    for pid in "$@"; do running "$pid" && ours "$pid" && left=1; done
    ((left)) || return 0
    sleep 0.1
  done
  return 1
}

# Stops what the demo started, however and whenever the demo ends: first the
# daemon, so it starts no keeper any more, then every other process of the
# demo: the demo mount keepers, which the daemon leaves running as it leaves
# real mount keepers when it stops, and any start script still running. A
# signal that comes while this runs is ignored; no step's failure skips the
# steps after it.
daemon=""
child=""
stop_demo() {
  set +e
  trap '' INT TERM
  local pids round
  # A daemon just forked has not run its program yet: it is found as the
  # script's last background job.
  child="${daemon:-${!:-}}"
  pids="$child"
  [[ -z "${bin:-}" ]] || pids+=" $(demo_processes "$bin")"
  if [[ -n "${pids// /}" ]]; then
    # shellcheck disable=SC2086
    end_processes TERM 300 $pids || end_processes KILL 50 $pids
    # shellcheck disable=SC2086
    wait $pids 2>/dev/null
  fi
  for ((round = 0; round < 5; round++)); do
    pids=$(demo_processes)
    [[ -n "$pids" ]] || break
    # shellcheck disable=SC2086
    end_processes TERM 100 $pids || end_processes KILL 50 $pids
  done
  pids=$(demo_processes)
  if [[ -n "$pids" ]]; then
    echo "demo: could not end these processes of the demo:" $pids >&2
    exit 1
  fi
  echo "demo stopped: mountwarden and its demo mount keepers have ended"
}

trap stop_demo EXIT
trap 'exit 0' INT TERM

if [[ -n "${MW_DEMO_BUILD:-}" ]]; then
  build="$MW_DEMO_BUILD"
else
  # Only what the demo runs: the daemon, the demo mount keeper and the client.
  bash "$root/scripts/build.sh" release mountwarden fake_mountkeeper mwctl
  build="$root/build/release"
fi

rm -rf "$demo"
mkdir -p "$demo/conf/conf" "$demo/work/conf" "$demo/log" "$demo/deploy/tools"
: > "$demo/conf/conf/quarn_global.conf"

cat > "$demo/deploy/tools/start_mountkeeper.sh" <<SH
#!/bin/bash
# Demo start script: runs the demo mount keeper for the named combination.
name=""; work=""
for a in "\$@"; do
  case "\$a" in
    --mountkeeper_combination_name=*) name="\${a#*=}" ;;
    --common_work_dir=*) work="\${a#*=}" ;;
  esac
done
[ -n "\$name" ] || exit 3
mkdir -p "$demo/pids" "\$work/socket"
setsid "$build/tests/support/fake_mountkeeper/fake_mountkeeper" --instance="\$name" \\
  --socket="\$work/socket/mountkeeper_\$name.socket" --monitor="\$work/socket/mountwarden.socket" \\
  --heartbeat_ms=5000 --mounts="10.0.0.1:/mnt/demo" --metrics="demo_mountkeeper_up{instance=\"\$name\"} 1" \\
  </dev/null >/dev/null 2>&1 &
echo \$! > "$demo/pids/\$name"
echo "started demo mount keeper \$name (pid \$!)"
SH
cat > "$demo/deploy/tools/stop_mountkeeper.sh" <<SH
#!/bin/bash
# Demo stop script: ends the demo mount keeper of the named combination.
[ -f "$demo/pids/\$1" ] && kill "\$(cat "$demo/pids/\$1")" 2>/dev/null
echo "stopped demo mount keeper \$1"
SH

mode_flags=()
if ((pool)); then
  # Pool mode: the start script gets the slot name and runs one demo mount
  # keeper for it, which sends pool heartbeats naming its slot; a slot whose
  # keeper still runs (after a restart of the daemon) is left alone.
  cat > "$demo/deploy/tools/start_mountkeeper.sh" <<SH
#!/bin/bash
# Demo pool start script: runs the demo mount keeper of one pool slot.
exec bash "$root/scripts/demo_pool_start.sh" "$demo" "$build/tests/support/fake_mountkeeper/fake_mountkeeper" "\$@"
SH
  cat > "$demo/deploy/tools/stop_mountkeeper.sh" <<SH
#!/bin/bash
# Demo pool stop script: ends the demo mount keeper of one pool slot.
for a in "\$@"; do
  case "\$a" in --mountkeeper_process_name=*) name="\${a#*=}" ;; esac
done
[ -f "$demo/pids/\$name" ] && kill "\$(cat "$demo/pids/\$name")" 2>/dev/null
echo "stopped demo pool mount keeper \$name"
SH
  mode_flags=(--mountwarden_enable_pool_mode=true --common_deploy_mode=faas
              --mountwarden_pool_process_counts=nevo=2,obx=2 --mountwarden_pool_affinity_soft_limits=nevo=300,obx=300
              --mountwarden_pool_daemon_memory_max_bytes=nevo=0,obx=0 --mountwarden_pool_memory_max_bytes=nevo=0,obx=0)
fi

bin="$build/mountwarden/main/mountwarden"
"$bin" --version
export MW_DEMO_RUN="${mark#*=}"
# The daemon's process: forked, then running the daemon's program.
run_daemon() {
  if [[ -n "${MW_DEMO_HOLD_EXEC:-}" ]]; then
    : > "$MW_DEMO_HOLD_EXEC.held"
    read -r _ < "$MW_DEMO_HOLD_EXEC"
  fi
  exec "$bin" --common_conf_dir="$demo/conf" --common_work_dir="$demo/work" --common_deploy_dir="$demo/deploy" \
    --common_log_dir="$demo/log" --mountwarden_enable_heartbeat=false --common_metrics_mode=2 \
    --common_instance_id=i-demo --common_region_id=demo --common_owner_account_id=0 \
    ${mode_flags[@]+"${mode_flags[@]}"} "$@"
}
run_daemon "$@" &
if [[ -n "${MW_DEMO_HOLD_FORK:-}" ]]; then
  : > "$MW_DEMO_HOLD_FORK.held"
  read -r _ <> "$MW_DEMO_HOLD_FORK"
fi
daemon=$!

# The control socket is there once the daemon has started (at most 30 s here).
for _ in $(seq 1 300); do
  [[ -S "$control" ]] || ! running "$daemon" && break
  sleep 0.1
done
ctl="$build/tests/support/mwctl/mwctl"
if ((pool)); then
  try_lines="  $ctl $control '{\"messageType\":\"ACQUIREDAEMONREQ\",\"acquireDaemonReq\":{\"clientId\":\"demo\",\"mountpoint\":\"/mnt/demo\",\"instanceName\":\"nevo\"}}'
  $ctl $control '{\"messageType\":\"GETPOOLSTATEREQ\"}'"
else
  "$ctl" "$control" '{"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}}' || true
  try_lines="  $ctl $control '{\"messageType\":\"GETVERSIONREQ\"}'"
fi

cat <<INFO

mountwarden is running (pid $daemon).
  control socket : $control
  metrics socket : $demo/work/socket/metrics.socket
  logs           : $demo/log/mountwarden
  control client : $ctl
Try:
  curl --unix-socket $demo/work/socket/metrics.socket http://localhost/metrics
$try_lines
On a host without a proxy kernel module the two ERROR lines at start, "No pelk
proxy module installed" and "Init kmod_monitor_ failed -2", and a WARNING line
"Reconcile: no pelk proxy module loaded" in the log every 30 s are expected:
there is no module to watch. The demo mounts nothing.
Press Ctrl-C to stop.
INFO
status=0
wait "$daemon" || status=$?
# A Ctrl-C reaches every process of the script's job, the daemon's too (also
# one still between its fork and its exec): that is the demo's ordinary stop.
((status != 130)) || status=0
exit "$status"
