#!/usr/bin/env bash
# Installs from Debian's packages whatever this machine lacks for one job:
#   scripts/setup.sh test | demo | bench | fuzz | install | deb
# Idempotent: apt-get runs (after apt-get update) only when something is missing.
set -euo pipefail

job="${1:-test}"
base=(apache2 apache2-dev libapr1-dev libaprutil1-dev libssl-dev cmake g++ make pkg-config
      python3 curl procps ca-certificates)
# The Debian package's build dependencies (debian/control) and lintian.
deb=(debhelper dpkg-dev build-essential lintian)
case "$job" in
  test)  extra=(googletest libgtest-dev libbenchmark-dev ffmpeg wrk nginx nghttp2-client clang libclang-rt-14-dev gdb strace
               prometheus chromium "${deb[@]}") ;;
  demo)  extra=(ffmpeg) ;;
  bench) extra=(wrk nginx gnuplot-nox libbenchmark-dev googletest libgtest-dev linux-perf) ;;
  fuzz)  extra=(clang libclang-rt-14-dev) ;;
  install) extra=() ;;
  deb)   extra=("${deb[@]}") ;;
  *) echo "setup.sh: unknown job '$job' (test, demo, bench, fuzz, install or deb)" >&2; exit 2 ;;
esac

# Every worker process of every httpd that the tests and benchmarks start
# watches its live directory with an inotify instance of its own, all of
# them as www-data. Debian's default of 128 instances per user runs out when
# prefork servers with many processes run side by side (those processes then
# wait by the once-a-second check, which the live-edge tests would see).
# Raised where this machine lets root do so; a production server sizes it
# for its own MPM (see docs/sizing.md).
if [[ "$job" == test || "$job" == bench ]] && [[ $(id -u) -eq 0 ]]; then
  instances=$(cat /proc/sys/fs/inotify/max_user_instances 2>/dev/null || echo 1024)
  if (( instances < 1024 )); then
    sysctl -q -w fs.inotify.max_user_instances=1024 >/dev/null 2>&1 ||
      echo "setup: fs.inotify.max_user_instances stays at $instances (cannot be raised here)" >&2
  fi
fi

missing=()
for pkg in "${base[@]}" "${extra[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# The browser tests drive chromium from Node.js. Any node and npm on the
# PATH will do (a machine may have them from elsewhere than Debian); only
# when there are none do Debian's come in.
if [[ "$job" == test ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

# The browser tests' node modules from the npm registry at the versions their
# lock files name: puppeteer-core for the dashboard test, and with it hls.js,
# shaka-player and dash.js for the player test. puppeteer-core uses the
# system's chromium and downloads no browser of its own.
node_modules_for() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/$1"
  [[ -d "$dir/node_modules/puppeteer-core" ]] && return 0
  echo "setup: installing the node modules of tests/$1 (npm ci)"
  if ! (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund) >"/tmp/velloq-npm-ci-$1.log" 2>&1; then
    echo "setup: npm ci failed; see /tmp/velloq-npm-ci-$1.log" >&2
    exit 1
  fi
}
browser_modules() {
  node_modules_for dashboard
  node_modules_for player
}

if ((${#missing[@]} == 0)); then
  [[ "$job" == test ]] && browser_modules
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
# Debian starts a packaged service such as apache2 on install; the project
# runs instances of its own and wants none listening. A policy-rc.d that
# refuses every start keeps the packages from starting anything meanwhile.
policy=/usr/sbin/policy-rc.d
ours=0
if [[ ! -e "$policy" ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  ours=1
fi
status=0
apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/velloq-apt-install.log 2>&1 || status=$?
if ((ours)); then rm -f "$policy"; fi
if ((status != 0)); then
  echo "setup: could not install ${missing[*]}; see /tmp/velloq-apt-install.log" >&2
  exit 1
fi
echo "setup: installed ${missing[*]}"
[[ "$job" == test ]] && browser_modules
exit 0
