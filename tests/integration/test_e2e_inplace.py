"""End to end at the live edge with ffmpeg writing its segments in place as it
encodes: HLS through ffmpeg's segment muxer with its playlist, DASH with
-ldash 1 -streaming 1. For every segment one client asks before the file
exists and one asks as soon as it is there (while ffmpeg still writes it);
every body must be byte for byte the file ffmpeg leaves behind."""

import os
import shutil
import signal
import subprocess
import threading
import time
import unittest

from velloq_httpd import HttpdTestCase, raw_request, require_root

FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
SEGMENTS = 100
SEGMENT_SECONDS = 0.24     # six frames at 25 per second: a keyframe starts each segment
FRAMES = 6
SECONDS = int(SEGMENTS * SEGMENT_SECONDS) + 4

ENCODE = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
          "-g", str(FRAMES), "-keyint_min", str(FRAMES), "-sc_threshold", "0", "-b:v", "400k"]
SOURCE = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", str(SECONDS)]


def hls_command(live):
    # the segment muxer opens each segment under its final name; with its
    # inner muxer flushing every packet it writes each frame as it is encoded
    # (without, ffmpeg 5.1 writes these small segments in one piece at close)
    return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error"] + SOURCE + ENCODE + [
        "-f", "segment", "-segment_format_options", "flush_packets=1",
        "-segment_time", str(SEGMENT_SECONDS), "-segment_format", "mpegts",
        "-segment_list", os.path.join(live, "inplace.m3u8"), "-segment_list_type", "m3u8",
        "-segment_list_flags", "+live", os.path.join(live, "seg-%05d.ts")]


def dash_command(live):
    # ffmpeg 5.1's DASH muxer writes each segment under a temporary name and
    # renames it, -ldash 1 -streaming 1 or not: this case is the wait woken by
    # the rename at the live edge
    return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error"] + SOURCE + ENCODE + [
        "-f", "dash", "-ldash", "1", "-streaming", "1", "-seg_duration", str(SEGMENT_SECONDS),
        "-window_size", "0", "-use_template", "1", "-use_timeline", "0",
        "-init_seg_name", "init-$RepresentationID$.m4s",
        "-media_seg_name", "chunk-$RepresentationID$-$Number%05d$.m4s",
        os.path.join(live, "inplace.mpd")]


class Player:
    """Two clients per segment name: one that asks before the file exists
    (while the one before it is being written), one that asks the moment the
    file appears. Bodies are kept by name and by client."""

    def __init__(self, h, names, encoder):
        self.h, self.names, self.encoder = h, names, encoder
        self.bodies = {}          # (name, client) -> (status, body)
        self.errors = []
        self.lock = threading.Lock()

    def fetch(self, name, client):
        try:
            r = raw_request(self.h.port, "GET", "/" + name, timeout=90,
                            headers={"User-Agent": "inplace-" + client})
            with self.lock:
                self.bodies[(name, client)] = (r.status, r.body)
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.errors.append((name, client, e))

    def run(self):
        threads = []
        path = lambda n: os.path.join(self.h.live, n)  # noqa: E731
        # the first one is asked ahead of the encoder too
        ahead = threading.Thread(target=self.fetch, args=(self.names[0], "ahead"))
        ahead.start()
        threads.append(ahead)
        for i, name in enumerate(self.names):
            while not os.path.exists(path(name)):
                if self.encoder.poll() is not None:
                    return threads
                time.sleep(0.002)
            # this one is being written now: ask for it, and ask ahead for the next
            t = threading.Thread(target=self.fetch, args=(name, "behind"))
            t.start()
            threads.append(t)
            if i + 1 < len(self.names):
                t = threading.Thread(target=self.fetch, args=(self.names[i + 1], "ahead"))
                t.start()
                threads.append(t)
        return threads


class InPlaceTest(HttpdTestCase):
    def encode_and_play(self, command, names):
        require_root()
        h = self.httpd(directives="velloqEnabled On\nvelloqMaxWaiters off\n",
                       extra="Include %s/packaging/velloq.conf\n" % os.path.abspath(
                           os.path.join(os.path.dirname(__file__), "..", "..")))
        log = open(os.path.join(h.root, "logs", "encoder.log"), "wb")
        encoder = subprocess.Popen(command(h.live), stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=lambda: os.umask(0o022))
        try:
            player = Player(h, names, encoder)
            threads = player.run()
            encoder.wait(timeout=SECONDS + 60)
            for t in threads:
                t.join(120)
        finally:
            if encoder.poll() is None:
                encoder.send_signal(signal.SIGINT)
                encoder.wait(20)
            log.close()
        self.assertEqual(player.errors, [])
        short = []
        for name in names:
            with open(os.path.join(h.live, name), "rb") as f:
                final = f.read()
            for client in ("ahead", "behind"):
                status, body = player.bodies[(name, client)]
                if (status, body) != (200, final):
                    short.append((name, client, status, len(body), len(final)))
        self.assertEqual(short, [])
        return h

    def test_hls_segment_muxer(self):
        self.encode_and_play(hls_command, ["seg-%05d.ts" % i for i in range(SEGMENTS)])

    def test_dash_low_latency_streaming(self):
        self.encode_and_play(dash_command,
                             ["init-0.m4s"] + ["chunk-0-%05d.m4s" % (i + 1) for i in range(SEGMENTS)])


if __name__ == "__main__":
    unittest.main()
