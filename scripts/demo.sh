#!/usr/bin/env bash
# Builds mountwarden and runs it on a self-contained demo tree under build/demo:
# start and stop scripts that run a demo mount keeper, the cloud heartbeat off,
# metrics served in Prometheus form on a Unix socket. Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build"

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

bin="$build/mountwarden/main/mountwarden"
"$bin" --version
"$bin" --common_conf_dir="$demo/conf" --common_work_dir="$demo/work" --common_deploy_dir="$demo/deploy" \
  --common_log_dir="$demo/log" --mountwarden_enable_heartbeat=false --common_metrics_mode=2 \
  --common_instance_id=i-demo --common_region_id=demo --common_owner_account_id=0 "$@" &
daemon=$!
trap 'kill -TERM $daemon 2>/dev/null; wait $daemon; [ -d "$demo/pids" ] && for p in "$demo"/pids/*; do kill "$(cat "$p")" 2>/dev/null; done; exit 0' INT TERM

control="$demo/work/socket/mountwarden.socket"
for _ in $(seq 1 100); do [ -S "$control" ] && break; sleep 0.1; done
ctl="$build/tests/support/mwctl/mwctl"
"$ctl" "$control" '{"messageType":"STARTMOUNTKEEPERREQ","startMountkeeperReq":{"instanceName":"nevo"}}' || true

cat <<INFO

mountwarden is running (pid $daemon).
  control socket : $control
  metrics socket : $demo/work/socket/metrics.socket
  logs           : $demo/log/mountwarden
Try:
  curl --unix-socket $demo/work/socket/metrics.socket http://localhost/metrics
  $ctl $control '{"messageType":"GETVERSIONREQ"}'
Press Ctrl-C to stop.
INFO
wait $daemon
