#!/usr/bin/env bash
# Installs what is missing, builds the module and installs it the way Debian
# lays out httpd modules: mod_velloq.so into httpd's module directory
# (apxs -q LIBEXECDIR), velloq.load and velloq.conf into mods-available.
#
#   DESTDIR=/some/root scripts/install.sh    stages the files under a root
#   VELLOQ_BUILD_DIR=dir                     build directory (default build/module)
set -euo pipefail
cd "$(dirname "$0")/.."

# The demo's package set is the smallest that covers the build.
scripts/setup.sh install
# The module alone, in a tree of its own: the test tree in build/ needs
# GoogleTest, which an installation does not.
build="${VELLOQ_BUILD_DIR:-build/module}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOQ_TESTS=OFF -DVELLOQ_BENCH=OFF \
  ${VELLOQ_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target mod_velloq
# cmake --install reads DESTDIR from the environment.
cmake --install "$build"

if [[ -n "${DESTDIR:-}" ]]; then
  echo "install: staged under $DESTDIR"
else
  echo "install: done. Enable the module and restart httpd:"
  echo "  a2enmod velloq && systemctl restart apache2"
  echo "then set velloqEnabled On and a live <Directory> in /etc/apache2/mods-available/velloq.conf"
fi
