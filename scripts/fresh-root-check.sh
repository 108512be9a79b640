#!/usr/bin/env bash
# Runs the README's two opening commands the way a newcomer meets them: in a
# fresh Debian 12 root (debootstrap --variant=minbase bookworm) that has
# nothing but bash, apt and dpkg, on a clean clone of the committed tree.
#
#   scripts/fresh-root-check.sh [--rev REV] [--keep]
#
#   --rev REV   the commit to check (default HEAD of this repository)
#   --keep      keep the root afterwards (it is wiped at the next run anyway)
#   VELLOQ_FRESH_DIR   where the root and its cache live (/var/tmp/velloq-fresh-root)
#   VELLOQ_MIRROR      Debian mirror (default: the one /etc/apt/sources.list.d/ names)
#
# Runs as root. The minimal base system is made once and kept as a tarball;
# every run unpacks it anew. All mounts are made in a mount namespace of the
# script's own, so they vanish with it, whatever happens, and none of them
# reaches the host. Takes some minutes: the test command installs the whole
# tool chain into the root, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

rev=HEAD
keep=0
while (($#)); do
  case "$1" in
    --rev) rev="${2:?--rev needs a commit}"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-root-check: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "fresh-root-check: run as root (debootstrap, mount and chroot need it)" >&2
  exit 1
fi

# Private mounts: re-run inside a mount namespace of our own.
if [[ -z "${VELLOQ_FRESH_NS:-}" ]]; then
  args=(--rev "$rev"); ((keep)) && args+=(--keep)
  exec env VELLOQ_FRESH_NS=1 unshare --mount --propagation private bash "$0" "${args[@]}"
fi

dir="${VELLOQ_FRESH_DIR:-/var/tmp/velloq-fresh-root}"
base="$dir/minbase-bookworm.tar"
root="$dir/root"
mkdir -p "$dir"

say() { printf '==> [%(%H:%M:%S)T] %s\n' -1 "$*"; }
fail() { echo "fresh-root-check: FAIL: $*" >&2; exit 1; }
started=$SECONDS

commit="$(git -C "$repo" rev-parse --verify "$rev^{commit}")" || fail "no commit '$rev'"

mirror="${VELLOQ_MIRROR:-}"
if [[ -z "$mirror" ]]; then
  # The first URI of a deb source for bookworm that is Debian's main archive.
  mirror="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }' \
             /etc/apt/sources.list.d/*.sources 2>/dev/null || true)"
  if [[ -z "$mirror" ]]; then
    mirror="$(awk '$1 == "deb" && $2 ~ /\/debian\/?$/ { print $2; exit }' \
               /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)"
  fi
  [[ -n "$mirror" ]] || fail "no Debian mirror in /etc/apt/sources.list.d/; set VELLOQ_MIRROR"
fi

command -v debootstrap >/dev/null || {
  say "installing debootstrap"
  apt-get install -y -q debootstrap >/dev/null || fail "cannot install debootstrap"
}

# Leftovers of an earlier run are not mounted any more (their namespace
# died with it), but never descend into a mount in any case.
if [[ -e "$root" ]]; then
  if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    fail "something is mounted under $root; unmount it first"
  fi
  rm -rf --one-file-system "$root"
fi

if [[ ! -s "$base" ]]; then
  say "debootstrap --variant=minbase bookworm from $mirror (made once, kept in $base)"
  rm -rf --one-file-system "$dir/bootstrap"
  debootstrap --variant=minbase bookworm "$dir/bootstrap" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
    fail "debootstrap failed; see $dir/debootstrap.log"
  tar -C "$dir/bootstrap" -cf "$base.new" . && mv "$base.new" "$base"
  rm -rf --one-file-system "$dir/bootstrap"
fi

say "unpacking a fresh root in $root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
# What a container image or a new server has: the release, its updates and
# its security archive.
security="${mirror%/debian*}/debian-security"
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
# The root reaches the network as this machine does: its name servers, and
# the certificate authorities it trusts locally (a network that inspects TLS
# has its own), which ca-certificates takes in when the test command
# installs it.
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi

# Nothing but bash, apt and dpkg from here on: say so, and check it.
for tool in make cmake curl python3 git gcc g++; do
  if chroot "$root" /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "command -v $tool" >/dev/null; then
    fail "the fresh root already has $tool"
  fi
done

say "a clean clone of $commit into /root/velloq"
git clone -q --no-hardlinks "$repo" "$root/root/velloq"
git -C "$root/root/velloq" -c advice.detachedHead=false checkout -q "$commit"
git -C "$root/root/velloq" status --porcelain --ignored | grep -q . &&
  fail "the clone is not clean"
# The root has no git; the clone is just a tree there.
rm -rf "$root/root/velloq/.git"

mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"

# A clean environment, as a login on the new system would have.
in_root=(chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
         PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
in_root() { "${in_root[@]}" "$@"; }

demo_pid=""
finish() {
  if [[ -n "$demo_pid" ]] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -TERM "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  if ((keep)); then
    echo "fresh-root-check: root kept in $root (logs in $dir)" >&2
  else
    # Unmounted first: the namespace still holds the mounts until exit.
    umount "$root/dev/shm" "$root/dev" "$root/sys" "$root/proc" "$root" 2>/dev/null || true
    awk -v r="$root" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/self/mounts ||
      rm -rf --one-file-system "$root"
  fi
}
trap finish EXIT

say "test command: bash scripts/test.sh (log: $dir/test.log)"
t0=$SECONDS
if ! in_root bash -c 'cd /root/velloq && bash scripts/test.sh' >"$dir/test.log" 2>&1; then
  tail -40 "$dir/test.log" >&2
  fail "bash scripts/test.sh failed in the fresh root; see $dir/test.log"
fi
grep -E 'tests passed|tests failed' "$dir/test.log" | tail -1
say "test command passed in $((SECONDS - t0)) s"

# A port free on this machine's loopback, which the root shares.
port="$(in_root python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
say "demo command: bash scripts/demo.sh --port $port (log: $dir/demo.log)"
t0=$SECONDS
# Started as a plain command, not through a function, so that $! is the
# process that becomes the demo's shell (chroot and env exec into it).
"${in_root[@]}" bash -c 'cd /root/velloq && exec bash scripts/demo.sh --port "$1"' demo "$port" \
  </dev/null >"$dir/demo.log" 2>&1 &
demo_pid=$!
running=0
for _ in $(seq 600); do
  kill -0 "$demo_pid" 2>/dev/null || break
  if grep -q 'HLS playlist' "$dir/demo.log"; then running=1; break; fi
  sleep 0.5
done
((running)) || { cat "$dir/demo.log" >&2; fail "the demo printed no URLs"; }
playlist="$(grep -oE 'http://127\.0\.0\.1:[0-9]+/live/stream\.m3u8' "$dir/demo.log" | head -1)"
manifest="$(grep -oE 'http://127\.0\.0\.1:[0-9]+/live/stream\.mpd' "$dir/demo.log" | head -1)"
[[ -n "$playlist" && -n "$manifest" ]] || fail "no playlist URLs in the demo's output"

# Through the module over loopback, as a player in the root would.
fetch() { in_root curl -sS --max-time 40 -o "/tmp/fetched" -w '%{http_code} %{content_type} %{size_download}' "$1"; }
out="$(fetch "$playlist")"
[[ "$out" == "200 application/vnd.apple.mpegurl "* ]] || fail "playlist: $out"
segment="$(grep -m1 -E '^[^#].*\.ts$' "$root/tmp/fetched")" || fail "no segment in the playlist"
out="$(fetch "${playlist%/*}/$segment")"
[[ "$out" == "200 video/mp2t "* && "${out##* }" -gt 1000 ]] || fail "segment $segment: $out"
say "HLS: playlist and $segment (${out##* } bytes) served"
out="$(fetch "$manifest")"
[[ "$out" == "200 application/dash+xml "* ]] || fail "manifest: $out"
out="$(fetch "${playlist%/*}/stream.json")"
grep -q '"listeners":[1-9]' "$root/tmp/fetched" || fail "the report counts no listener: $(cat "$root/tmp/fetched")"
say "DASH manifest and the JSON report served; the listener is counted"

# The demo stops on SIGTERM, removing its run directory.
run="$(grep -oE '/tmp/velloq-demo-[A-Za-z0-9]+' "$dir/demo.log" | head -1)"
kill -TERM "$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=""
((status == 0)) || fail "the demo exited with status $status on SIGTERM"
[[ -z "$run" || ! -e "$root$run" ]] || fail "the demo left $run behind"
say "demo passed in $((SECONDS - t0)) s and stopped cleanly"

say "PASS: both README commands work in a fresh Debian 12 root ($((SECONDS - started)) s in all)"
