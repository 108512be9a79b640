#!/usr/bin/env bash
# The live demo: Debian's httpd with the freshly built module in front of a
# directory that a real ffmpeg encoder keeps writing as HLS and DASH.
#
#   scripts/demo.sh [--port N] [--low-latency] [--signed]     (or PORT=N; default 8080)
#
# --low-latency runs the test packager (tests/tools/ll_packager.py) on
# ffmpeg's output instead: LL-HLS with 0.5 s parts and LL-DASH over segments
# written in place.
# --signed makes the playlists need a signed token (velloqToken signed, a key
# made for the run) and prints a signed playlist URL, valid for an hour.
# Runs in the foreground until Ctrl-C or SIGTERM, then stops the encoder and
# httpd and removes its run directory.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"

port="${PORT:-8080}"
low_latency=0
signed=0
while (($#)); do
  case "$1" in
    --low-latency) low_latency=1; shift ;;
    --port) port="${2:-}"; shift 2 || { echo "demo: --port needs a number" >&2; exit 2; } ;;
    --port=*) port="${1#--port=}"; shift ;;
    --signed) signed=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (use --port N, --low-latency, --signed)" >&2; exit 2 ;;
  esac
done
if ((signed && low_latency)); then
  echo "demo: --signed goes with the default stream, not with --low-latency" >&2
  exit 2
fi
if ! [[ "$port" =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
  echo "demo: '$port' is not a port number" >&2
  exit 2
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root (sudo make demo): httpd starts as root and serves as www-data" >&2
  exit 1
fi

say() { printf '==> %s\n' "$*"; }

say "checking packages (apache2, build tools, ffmpeg)"
scripts/setup.sh demo || exit 1

# A taken port is found before anything starts. SO_REUSEADDR as httpd sets
# it, so only a socket that is really bound there counts as taken.
port_taken() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}
if port_taken "$port"; then
  echo "demo: port $port on 127.0.0.1 is already in use; choose another with PORT=N make demo" >&2
  exit 1
fi

# The module alone, in a tree of its own: the test tree in build/ needs
# GoogleTest, which the demo does not install.
build="${VELLOQ_BUILD_DIR:-build/module}"
buildlog="$(mktemp /tmp/velloq-demo-build-XXXXXX)"
say "building the module in $build/"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLOQ_TESTS=OFF -DVELLOQ_BENCH=OFF \
         ${VELLOQ_CMAKE_ARGS:-} &&
       cmake --build "$build" -j "$(nproc)" --target mod_velloq; } >"$buildlog" 2>&1; then
  echo "demo: the build failed; see $buildlog" >&2
  exit 1
fi
rm -f "$buildlog"
module="$repo/$build/mod_velloq.so"
[[ "$build" == /* ]] && module="$build/mod_velloq.so"

run=""
httpd_pid=""
ffmpeg_pid=""
stopping=0
keep="${VELLOQ_KEEP:-}"

# Stops the encoder first, so that nothing writes into the directory while
# httpd goes down, then httpd and whatever is left in its session.
stop_all() {
  ((stopping)) && return
  stopping=1
  trap '' INT TERM
  if [[ -n "$ffmpeg_pid" ]] && kill -0 "$ffmpeg_pid" 2>/dev/null; then
    say "stopping ffmpeg"
    kill -INT "$ffmpeg_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$ffmpeg_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$ffmpeg_pid" 2>/dev/null || true
    wait "$ffmpeg_pid" 2>/dev/null || true
  fi
  if [[ -n "$httpd_pid" ]]; then
    if kill -0 "$httpd_pid" 2>/dev/null; then
      say "stopping httpd"
      kill -TERM "$httpd_pid" 2>/dev/null || true
      for _ in $(seq 150); do kill -0 "$httpd_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    # httpd leads its own session; anything still in it goes too.
    kill -KILL -- "-$httpd_pid" 2>/dev/null || true
    wait "$httpd_pid" 2>/dev/null || true
  fi
  if [[ -n "$run" && -n "$keep" ]]; then
    echo "demo: run directory kept: $run" >&2
  elif [[ -n "$run" ]]; then
    rm -rf "$run"
  fi
}
on_signal() { echo; stop_all; exit 0; }
trap on_signal INT TERM
trap stop_all EXIT

# A failure keeps the run directory, whose logs the message points at.
fail() {
  echo "demo: $*" >&2
  keep=1
  exit 1
}

# The module takes the file type from the first dot of the whole path, so
# nothing on the way to the live files may contain a dot: mktemp's X's are
# letters and digits.
run="$(mktemp -d /tmp/velloq-demo-XXXXXX)"
chmod 755 "$run"
live="$run/htdocs/live"
mkdir -p "$live" "$run/logs"
chmod 755 "$run/htdocs" "$live"

apache=/usr/sbin/apache2
mods=/usr/lib/apache2/modules
cat >"$run/httpd.conf" <<EOF
ServerRoot $run
Listen 127.0.0.1:$port
ServerName 127.0.0.1
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_host_module $mods/mod_authz_host.so
LoadModule mime_module $mods/mod_mime.so
LoadModule headers_module $mods/mod_headers.so
LoadModule velloq_module $module
User www-data
Group www-data
PidFile $run/httpd.pid
Mutex file:$run default
ErrorLog $run/logs/error.log
LogLevel notice
LogFormat "%h \"%r\" %>s %B \"%{User-Agent}i\"" velloq
CustomLog $run/logs/access.log velloq
TypesConfig /etc/mime.types
DocumentRoot $run/htdocs
KeepAliveTimeout 5
# Every request that waits for a segment holds a worker for up to 30 s.
StartServers 2
ServerLimit 4
ThreadsPerChild 32
MaxRequestWorkers 128

# The installed velloq.conf: directive defaults and the streaming media types.
Include $repo/packaging/velloq.conf

velloqEnabled On
velloqHost 127.0.0.1
velloqLocation demo
velloqSessionLog $run/logs/sessions.log

# The dashboard and the metrics, for this machine only.
<Location /velloq-status>
    SetHandler velloq-status
    Require ip 127.0.0.1 ::1
</Location>

<Directory />
    Require all denied
</Directory>
<Directory $run/htdocs>
    Require all granted
</Directory>
<Directory $live>
    Require all granted
    SetHandler velloq-handler
    # Lets a browser player on another origin fetch the stream.
    Header set Access-Control-Allow-Origin "*"
</Directory>
EOF

# The signed form: a key only root can read, made for this run.
if ((signed)); then
  (umask 077; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$run/token.key")
  cat >>"$run/httpd.conf" <<EOF

velloqProtected On
velloqHlsProtected On
velloqToken signed
velloqTokenKey demo $run/token.key
EOF
fi

say "starting httpd on 127.0.0.1:$port (logs in $run/logs)"
# A session of its own: on shutdown httpd signals its whole process group.
setsid "$apache" -f "$run/httpd.conf" -DFOREGROUND </dev/null >"$run/logs/console.log" 2>&1 &
httpd_pid=$!
up=0
for _ in $(seq 200); do
  if ! kill -0 "$httpd_pid" 2>/dev/null; then
    line="$(grep -hiE 'AH[0-9]+|error|could not' "$run/logs/console.log" "$run/logs/error.log" 2>/dev/null | head -1)"
    fail "httpd did not start: ${line:-see $run/logs}"
  fi
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then up=1; break; fi
  sleep 0.1
done
((up)) || fail "httpd does not answer on port $port; see $run/logs/error.log"

# The low-latency variant: the test packager in place of ffmpeg's own
# muxers. Ends the demo as the default path does, when either process ends.
low_latency_demo() {
  say "starting the low-latency packager on ffmpeg's testsrc2 and sine: LL-HLS and LL-DASH into $live"
  # The packager runs ffmpeg itself and stops it when it is stopped; it
  # writes parts and segments in place and renames its playlist into place.
  setsid python3 "$repo/tests/tools/ll_packager.py" --out "$live" --name ll \
    </dev/null >"$run/logs/ffmpeg.log" 2>&1 &
  ffmpeg_pid=$!
  printf '==> waiting for the first parts '
  ready=0
  for _ in $(seq 300); do
    kill -0 "$ffmpeg_pid" 2>/dev/null || { echo; fail "the packager stopped: $(head -1 "$run/logs/ffmpeg.log")"; }
    if [[ -s "$live/llmedia.m3u8" && -s "$live/ll.mpd" ]]; then ready=1; break; fi
    printf '.'
    sleep 0.1
  done
  echo
  ((ready)) || fail "the packager wrote no playlist within 30 s; see $run/logs/ffmpeg.log"
  # The player test's page plays the stream in a browser when its players
  # are installed (scripts/setup.sh test).
  players=""
  if [[ -f "$repo/tests/player/node_modules/hls.js/dist/hls.min.js" ]]; then
    for f in page.html node_modules/hls.js/dist/hls.min.js node_modules/shaka-player/dist/shaka-player.compiled.js \
             node_modules/dashjs/dist/modern/umd/dash.all.min.js; do
      install -D -m 644 "$repo/tests/player/$f" "$run/htdocs/player/$f"
    done
    find "$run/htdocs/player" -type d -exec chmod 755 {} +
    page="http://127.0.0.1:$port/player/page.html"
    players="
  in a browser   $page?player=hlsjs&src=/live/ll.m3u8
                 $page?player=shaka&src=/live/ll.m3u8
                 $page?player=dashjs&src=/live/ll.mpd
"
  fi
  base="http://127.0.0.1:$port/live/ll"
  cat <<EOF

velloq low-latency demo is running. Ctrl-C stops it.

  LL-HLS         $base.m3u8   (media playlist llmedia.m3u8: 0.5 s parts, preload hint)
  LL-DASH        $base.mpd    (segments written in place, chunk by chunk)
$players
  reports        $base.json   JSON summary and every listener
  dashboard      http://127.0.0.1:$port/velloq-status

  logs           $run/logs/ (error.log, access.log, ffmpeg.log: the packager's, sessions.log)

EOF
  wait -n "$httpd_pid" "$ffmpeg_pid" || true
  if ! kill -0 "$httpd_pid" 2>/dev/null; then
    fail "httpd stopped unexpectedly; see $run/logs/error.log"
  fi
  fail "the packager stopped unexpectedly: $(tail -1 "$run/logs/ffmpeg.log")"
}
((low_latency)) && low_latency_demo

say "starting ffmpeg: lavfi testsrc2 and sine, H.264/AAC, HLS (MPEG-TS and fMP4) and DASH into $live"
# Encoded once per output; all are small. Segments are written under temp
# names and renamed when complete, so a request for a segment that is not
# there yet is held by the module until it is whole.
enc=(-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p
     -b:v 800k -maxrate 800k -bufsize 1600k -g 50 -keyint_min 50 -sc_threshold 0
     -c:a aac -b:a 96k -ar 48000)
setsid ffmpeg -hide_banner -nostdin -loglevel warning \
  -re -f lavfi -i "testsrc2=size=640x360:rate=25" \
  -re -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -map 0:v -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_list_size 6 -hls_flags delete_segments+temp_file \
  -hls_segment_filename "$live/stream-%05d.ts" "$live/stream.m3u8" \
  -map 0:v -map 1:a "${enc[@]}" \
  -f hls -hls_time 2 -hls_list_size 6 -hls_flags delete_segments+temp_file \
  -hls_segment_type fmp4 -hls_fmp4_init_filename fmp4-init.mp4 \
  -hls_segment_filename "$live/fmp4-%05d.m4s" "$live/fmp4.m3u8" \
  -map 0:v -map 1:a "${enc[@]}" \
  -f dash -seg_duration 2 -window_size 6 -extra_window_size 4 -remove_at_exit 1 \
  -use_template 1 -use_timeline 1 -adaptation_sets "id=0,streams=v id=1,streams=a" \
  -init_seg_name 'init-$RepresentationID$.m4s' \
  -media_seg_name 'chunk-$RepresentationID$-$Number%05d$.m4s' \
  "$live/stream.mpd" </dev/null >"$run/logs/ffmpeg.log" 2>&1 &
ffmpeg_pid=$!

printf '==> waiting for the first segments '
ready=0
for _ in $(seq 300); do
  kill -0 "$ffmpeg_pid" 2>/dev/null || { echo; fail "ffmpeg stopped: $(head -1 "$run/logs/ffmpeg.log")"; }
  if [[ -s "$live/stream.m3u8" && -s "$live/fmp4.m3u8" && -s "$live/stream.mpd" ]]; then ready=1; break; fi
  printf '.'
  sleep 0.1
done
echo
((ready)) || fail "ffmpeg wrote no playlist within 30 s; see $run/logs/ffmpeg.log"

base="http://127.0.0.1:$port/live/stream"
if ((signed)); then
  query="$(scripts/velloq-token --key-file "$run/token.key" --key-id demo --prefix /live --ttl 3600)" ||
    fail "velloq-token could not mint a token"
  cat <<EOF

Playlists need a signed token (velloqToken signed). Valid for an hour, for everything under /live:

  signed HLS     $base.m3u8?$query
  signed DASH    $base.mpd?$query
  play           ffplay '$base.m3u8?$query'
  without token  curl -si $base.m3u8 | head -1      (401)
  mint more      scripts/velloq-token --key-file $run/token.key --key-id demo --prefix /live --ttl 60
EOF
fi
cat <<EOF

velloq live demo is running. Ctrl-C stops it.

  HLS playlist   $base.m3u8
  fMP4 HLS       http://127.0.0.1:$port/live/fmp4.m3u8   (init segment fmp4-init.mp4)
  DASH manifest  $base.mpd

  reports        $base.stats    XML summary
                 $base.infos    XML summary and every listener
                 $base.probe    JSON summary
                 $base.json     JSON summary and every listener

  dashboard      http://127.0.0.1:$port/velloq-status
  metrics        http://127.0.0.1:$port/velloq-status?metrics

  play           ffplay $base.m3u8
  watch          watch -n1 curl -s $base.json

  logs           $run/logs/ (error.log, access.log, ffmpeg.log, sessions.log)

EOF

# Whichever ends first ends the demo; a signal interrupts the wait.
wait -n "$httpd_pid" "$ffmpeg_pid" || true
if ! kill -0 "$httpd_pid" 2>/dev/null; then
  fail "httpd stopped unexpectedly; see $run/logs/error.log"
fi
fail "ffmpeg stopped unexpectedly: $(tail -1 "$run/logs/ffmpeg.log")"
