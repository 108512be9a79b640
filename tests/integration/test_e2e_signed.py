"""Players nobody here wrote, on a live stream behind signed tokens: ffmpeg
encodes HLS into one stream's directory while ffmpeg plays it from a signed
playlist URL, and hls.js in Debian's Chromium plays it from a signed URL
until the token expires, after which its playlist reloads are refused."""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from test_signed_token import CURRENT, key_dir, minter, signed_directives
from velloq_httpd import HttpdTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_DIR = os.path.join(HERE, "..", "player")
CHROMIUM = os.environ.get("VELLOQ_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
NODE = shutil.which("node") or "/usr/bin/node"
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
HLS_JS = os.path.join(DRIVER_DIR, "node_modules", "hls.js", "dist", "hls.min.js")
ENCODER_SECONDS = 300   # a bound, should the test never stop it
TOKEN_SECONDS = 20      # how long hls.js's token is valid, Chromium's start included
AFTER_EXPIRY = 8        # how long the page is watched after that


def encoder_command(directory):
    # One-second segments, a keyframe starting each; temp_file: a segment
    # appears under its name only once it is complete.
    return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error",
            "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
            "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(ENCODER_SECONDS),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
            "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "300k",
            "-c:a", "aac", "-b:a", "64k", "-ar", "48000",
            "-f", "hls", "-hls_time", "1", "-hls_list_size", "5", "-hls_flags", "delete_segments+temp_file",
            "-hls_segment_filename", os.path.join(directory, "stream-%05d.ts"),
            os.path.join(directory, "stream.m3u8")]


def player_directory(test):
    """The page, its script and hls.js, where httpd (as www-data) reads them."""
    d = tempfile.mkdtemp(prefix="velloq-player-")
    test.addCleanup(shutil.rmtree, d, True)
    os.chmod(d, 0o755)
    for source in (os.path.join(DRIVER_DIR, "signed", "index.html"), os.path.join(DRIVER_DIR, "signed", "player.js"),
                   HLS_JS):
        shutil.copy(source, d)
        os.chmod(os.path.join(d, os.path.basename(source)), 0o644)
    return d


class SignedPlayers(HttpdTestCase):
    def setUp(self):
        super().setUp()
        for path, what in ((CHROMIUM, "chromium"), (NODE, "node"), (HLS_JS, "hls.js"),
                           (os.path.join(DRIVER_DIR, "node_modules", "puppeteer-core"), "puppeteer-core")):
            if not os.path.exists(path):
                self.fail("%s is missing at %s: run scripts/setup.sh test" % (what, path))
        keys = key_dir(self)
        player = player_directory(self)
        self.h = self.httpd(modules=["alias"], directives=signed_directives(keys), extra="""
Alias /player/ {0}/
<Directory {0}>
    Require all granted
    SetHandler none
</Directory>
""".format(player))
        directory = os.path.join(self.h.live, "ch1")
        os.makedirs(directory)
        os.chmod(directory, 0o755)
        # The module cuts the file type at the first dot of the whole path.
        assert "." not in directory, directory
        log = open(os.path.join(self.h.root, "logs", "encoder.log"), "wb")
        self.encoder = subprocess.Popen(encoder_command(directory), stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=lambda: os.umask(0o022))
        self.addCleanup(self.stop_encoder, log)
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(directory, "stream.m3u8")):
            if self.encoder.poll() is not None or time.time() > deadline:
                self.fail("the encoder wrote no playlist")
            time.sleep(0.1)

    def stop_encoder(self, log):
        if self.encoder.poll() is None:
            self.encoder.terminate()
            try:
                self.encoder.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.encoder.kill()
                self.encoder.wait(timeout=20)
        log.close()

    def signed_url(self, seconds):
        now = int(time.time())
        t = minter.mint(CURRENT.rstrip(), "k2", "/ch1", now, now + seconds)
        return self.h.url("/ch1/stream.m3u8?harnook=" + t), now + seconds

    def ffmpeg_play(self, url):
        p = subprocess.run([FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", url,
                            "-t", "4", "-f", "null", "-"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        return p.returncode, p.stderr.decode("latin-1")

    def test_ffmpeg_plays_a_signed_url(self):
        url, _ = self.signed_url(120)
        self.assertEqual(self.ffmpeg_play(url), (0, ""))
        rc, err = self.ffmpeg_play(self.h.url("/ch1/stream.m3u8"))
        self.assertNotEqual(rc, 0)
        self.assertIn("401", err)

    def test_hls_js_plays_until_the_token_expires(self):
        url, expires = self.signed_url(TOKEN_SECONDS)
        states, problems, other = [], [], []
        proc = subprocess.Popen([NODE, os.path.join(DRIVER_DIR, "play_signed.js"), CHROMIUM, self.h.url("/player/index.html"),
                                 url, str(TOKEN_SECONDS + AFTER_EXPIRY)],
                                cwd=DRIVER_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)

        def read():
            for line in proc.stdout:
                try:
                    item = json.loads(line)
                except ValueError:
                    other.append(line.decode("latin-1"))
                    continue
                (states.append(item["state"]) if "state" in item else
                 problems.append(item["problem"]) if "problem" in item else None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            proc.wait(timeout=TOKEN_SECONDS + AFTER_EXPIRY + 90)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait(timeout=10)
        reader.join(10)
        proc.stdout.close()
        self.assertEqual(problems, [], other[-20:])
        self.assertTrue(states, other[-20:])
        ms = expires * 1000
        before = [s for s in states if s["now"] < ms]
        last = states[-1]
        # It played while the token held: the video's clock moved on and the
        # live playlist was loaded again and again.
        self.assertGreater(max(s["time"] for s in before), 2.0, before[-1:])
        self.assertGreaterEqual(len([t for t in last["loads"] if t < ms]), 3, last)
        # Once it expired, a reload was refused with 403 and none succeeded
        # (half a second covers a request sent just before the second turned).
        refused = [e for e in last["errors"] if e["status"] == 403]
        self.assertTrue(refused, last["errors"])
        self.assertEqual(refused[0]["details"], "levelLoadError", refused)
        self.assertGreaterEqual(refused[0]["at"], ms - 500)
        self.assertEqual([t for t in last["loads"] if t > ms + 500], [], last)
        self.assertGreaterEqual(self.h.trace_count("signed token expired GET"), 1)


if __name__ == "__main__":
    unittest.main()
