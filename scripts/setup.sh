#!/usr/bin/env bash
# Installs from Debian's packages whatever this machine lacks for one job:
#   scripts/setup.sh test | demo | bench | fuzz | install
# Idempotent: apt-get runs (after apt-get update) only when something is missing.
set -euo pipefail

job="${1:-test}"
base=(apache2 apache2-dev libapr1-dev libaprutil1-dev cmake g++ make pkg-config
      python3 curl procps ca-certificates)
case "$job" in
  test)  extra=(googletest libgtest-dev libbenchmark-dev ffmpeg wrk clang libclang-rt-14-dev gdb) ;;
  demo)  extra=(ffmpeg) ;;
  bench) extra=(wrk gnuplot-nox libbenchmark-dev googletest libgtest-dev linux-perf) ;;
  fuzz)  extra=(clang libclang-rt-14-dev) ;;
  install) extra=() ;;
  *) echo "setup.sh: unknown job '$job' (test, demo, bench, fuzz or install)" >&2; exit 2 ;;
esac

missing=()
for pkg in "${base[@]}" "${extra[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "setup: everything for '$job' is installed"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! apt-get update -q >/tmp/velloq-apt-update.log 2>&1; then
  echo "setup: apt-get update failed; see /tmp/velloq-apt-update.log" >&2
  exit 1
fi
if ! apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/velloq-apt-install.log 2>&1; then
  echo "setup: could not install ${missing[*]}; see /tmp/velloq-apt-install.log" >&2
  exit 1
fi
# Debian starts the packaged apache2 service on install; the project runs its
# own instances and needs nothing listening on the default port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet apache2 2>/dev/null; then
  systemctl stop apache2 || true
fi
echo "setup: installed ${missing[*]}"
