#!/usr/bin/env bash
# Installs what is missing, builds the module and runs every test (unit and
# integration, the latter inside real httpd instances started as root).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
build="${VELLOQ_BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${VELLOQ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
jobs=$(nproc); (( jobs > 8 )) && jobs=8; (( jobs < 4 )) && jobs=4
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
