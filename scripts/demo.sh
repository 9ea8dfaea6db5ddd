#!/usr/bin/env bash
# Builds mountwarden and runs it on a self-contained demo tree under build/demo:
# start and stop scripts that run a demo mount keeper, the cloud heartbeat off,
# metrics served in Prometheus form on a Unix socket. Stop it with Ctrl-C.
# With --pool first, the daemon runs in pool mode instead: it starts two demo
# mount keepers per combination, which send pool heartbeats, and hands them out
# to acquire requests. Further arguments go to mountwarden.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pool=0
if [[ "${1:-}" == "--pool" ]]; then
  pool=1
  shift
fi
bash "$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only what the demo runs: the daemon, the demo mount keeper and the client.
ninja -C "$build" mountwarden fake_mountkeeper mwctl

demo="$root/build/demo"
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
"$bin" --common_conf_dir="$demo/conf" --common_work_dir="$demo/work" --common_deploy_dir="$demo/deploy" \
  --common_log_dir="$demo/log" --mountwarden_enable_heartbeat=false --common_metrics_mode=2 \
  --common_instance_id=i-demo --common_region_id=demo --common_owner_account_id=0 ${mode_flags[@]+"${mode_flags[@]}"} "$@" &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null; wait $daemon; [ -d "$demo/pids" ] && for p in "$demo"/pids/*; do kill "$(cat "$p")" 2>/dev/null; done; exit 0' INT TERM

control="$demo/work/socket/mountwarden.socket"
for _ in $(seq 1 100); do [ -S "$control" ] && break; sleep 0.1; done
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
Try:
  curl --unix-socket $demo/work/socket/metrics.socket http://localhost/metrics
$try_lines
Press Ctrl-C to stop.
INFO
wait $daemon
