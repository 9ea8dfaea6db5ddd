#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need.
# Usage: scripts/deps.sh        (installs whatever is missing)
#        scripts/deps.sh --list (prints the package list)
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ git pkg-config ccache
  protobuf-compiler libprotobuf-dev
  libgflags-dev libgoogle-glog-dev
  libpoco-dev libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev rapidjson-dev libhowardhinnant-date-dev
  libxxhash-dev libboost-dev uuid-dev libbpfcc-dev libjemalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  bash coreutils curl openssl prometheus binutils util-linux iproute2
  # load for the tests run side by side under a busy machine
  stress-ng
  # fuzz targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # kernel headers BCC compiles the tracer's BPF program against in the tests
  linux-headers-amd64
)

if [[ "${1:-}" == "--list" ]]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

# One query for the whole list: the packages installed ("ii"), the rest missing.
declare -A installed=()
while read -r status name; do
  if [[ $status == ii ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y >&2
$SUDO apt-get install -y --no-install-recommends "${missing[@]}" >&2
