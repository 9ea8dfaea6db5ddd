#!/usr/bin/env bash
# Builds mountwarden and runs it on a self-contained demo tree under build/demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMW_BUILD_TESTS=OFF -DMW_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" mountwarden

demo="$root/build/demo"
mkdir -p "$demo/conf/conf" "$demo/work" "$demo/log" "$demo/deploy/tools"
: > "$demo/conf/conf/quarn_global.conf"

"$build/mountwarden/main/mountwarden" --version
echo "logs: $demo/log/mountwarden"
exec "$build/mountwarden/main/mountwarden" \
  --common_conf_dir="$demo/conf" --common_work_dir="$demo/work" \
  --common_deploy_dir="$demo/deploy" --common_log_dir="$demo/log" \
  --alsologtostderr "$@"
