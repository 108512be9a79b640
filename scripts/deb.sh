#!/usr/bin/env bash
# Builds the Debian package libapache2-mod-velloq from debian/ with
# dpkg-buildpackage -us -uc -b, after installing its build dependencies.
#
#   scripts/deb.sh [OUTDIR]        (or VELLOQ_DEB_DIR; default build/deb)
#
# The build runs on a copy of the source tree under OUTDIR, so the tree's
# own build directories stay as they are; the .deb, .buildinfo and .changes
# land in OUTDIR. Prints the path of the .deb last.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

out="${1:-${VELLOQ_DEB_DIR:-build/deb}}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

scripts/setup.sh deb >&2

version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
src="$out/velloq-$version"
rm -rf "$src"
mkdir -p "$src"
# Everything but build products and version-control state.
tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
    --exclude=__pycache__ --exclude='*.pyc' --exclude=./debian/tmp \
    --exclude=./debian/libapache2-mod-velloq --exclude='./debian/.debhelper' \
    --exclude='./debian/*.substvars' --exclude='./debian/*debhelper*' --exclude=./debian/files \
    -cf - . | tar -C "$src" -xf -

rm -f "$out"/libapache2-mod-velloq_*.deb "$out"/libapache2-mod-velloq-dbgsym_*.deb \
      "$out"/velloq_*.buildinfo "$out"/velloq_*.changes
log="$out/build.log"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -30 "$log" >&2
  echo "deb: dpkg-buildpackage failed; see $log" >&2
  exit 1
fi
rm -rf "$src"

deb="$(ls "$out"/libapache2-mod-velloq_"$version"_*.deb)"
echo "deb: built $deb" >&2
echo "$deb"
