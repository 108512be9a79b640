"""Listening sessions: one JSON line per ended session, written by httpd's
parent alone, exactly once whatever restarts and dies meanwhile.

A real ffmpeg player that plays a live stream for 20 s gives one line of
about 20 s; a thousand listeners give a thousand lines across graceful
restarts and a killed worker, under both MPMs; a piped log through Debian's
rotatelogs loses nothing at a restart or at the stop.
"""

import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from velloq_httpd import HttpdTestCase, raw_request, require_root

FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
ROTATELOGS = shutil.which("rotatelogs") or "/usr/bin/rotatelogs"
SEGMENT = b"S" * 1880
TTL = 2


def agent_hash(agent):
    total = sum(b - 256 if b >= 128 else b for b in agent.encode())
    return "%x" % (total & 0xffffffff)


def read_lines(path):
    """The session lines of a log, each parsed."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except FileNotFoundError:
        return []
    lines = [line for line in text.split("\n") if line]
    return [json.loads(line) for line in lines]


def wait_lines(path, count, timeout):
    deadline = time.time() + timeout
    while True:
        lines = read_lines(path)
        if len(lines) >= count or time.time() > deadline:
            return lines
        time.sleep(0.2)


def listen(port, address, path="/live/seg.ts", agent="player"):
    r = raw_request(port, "GET", path, headers={"X-Forwarded-For": address, "User-Agent": agent})
    if r.status != 200:
        raise AssertionError("%s for %s answered %d" % (path, address, r.status))


class SessionLog(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def server(self, mpm="event", log="logs/sessions.log", ttl=TTL, **kwargs):
        h = self.httpd(mpm=mpm, directives='velloqEnabled On\nvelloqTtl %d\nvelloqSessionLog "%s"' % (ttl, log),
                       files={"live/seg.ts": SEGMENT, "live/stream.m3u8": "#EXTM3U\n",
                              "other/seg.ts": SEGMENT}, **kwargs)
        return h

    def test_off_by_default(self):
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl 1", files={"live/seg.ts": SEGMENT})
        listen(h.port, "10.1.0.1")
        time.sleep(TTL + 2)
        self.assertEqual([n for n in os.listdir(os.path.join(h.root, "logs")) if "session" in n], [])

    def test_line_of_one_session(self):
        """Three requests over two seconds, then silence: one line, with
        the address as the reports print it, its stream, first and last
        request, the seconds between them and the hits."""
        h = self.server()
        path = os.path.join(h.root, "logs", "sessions.log")
        start = int(time.time())
        listen(h.port, "192.0.2.7", "/live/stream.m3u8", agent="ab")
        time.sleep(1.0)
        listen(h.port, "192.0.2.7", agent="ab")
        time.sleep(1.0)
        listen(h.port, "192.0.2.7", agent="ab")
        end = int(time.time())
        lines = wait_lines(path, 1, TTL + 14)
        self.assertEqual(len(lines), 1, lines)
        line = lines[0]
        self.assertEqual(line["address"], "192.0.2.7:c3")
        self.assertEqual(line["stream"], "/live/")
        self.assertEqual(line["hits"], 3)
        self.assertEqual(line["ended"], "ttl")
        self.assertTrue(start <= line["first"] <= line["last"] <= end, (start, line, end))
        self.assertEqual(line["seconds"], line["last"] - line["first"])
        self.assertIn(line["seconds"], (1, 2, 3))
        # The session is over: a new request begins a second one.
        listen(h.port, "192.0.2.7", "/other/seg.ts", agent="ab")
        lines = wait_lines(path, 2, TTL + 14)
        self.assertEqual([l["stream"] for l in lines], ["/live/", "/other/"])
        self.assertEqual(lines[1]["hits"], 1)
        self.assertEqual(lines[1]["seconds"], 0)

    def check_exactly_once(self, mpm):
        """1000 listeners in four groups: three graceful restarts between the
        groups, a worker killed in the middle, some sessions ended by their
        time to live and the rest by the end of their table: every listener
        is written once, none twice, none lost."""
        h = self.server(mpm=mpm)
        path = os.path.join(h.root, "logs", "sessions.log")
        expected = set()
        rng = random.Random(29)
        for group in range(4):
            for n in range(250):
                address = "10.%d.%d.%d" % (group + 1, n // 200, n % 200 + 1)
                listen(h.port, address)
                if n % 5 == 0:
                    listen(h.port, address)   # a second request of the same session
                expected.add(address + ":" + agent_hash("player"))
            if group == 1:
                # Killed outside its locked section or inside it: either
                # way its sessions are the parent's to write.
                os.kill(rng.choice(sorted(h.workers())), signal.SIGKILL)
                listen(h.port, "10.2.0.1")    # in this generation: the same session
            if group == 2:
                time.sleep(TTL + 2.5)        # these end by their time to live
            if group < 3:
                h.graceful()
        lines = wait_lines(path, 750, 30)
        h.stop()
        lines = read_lines(path)
        addresses = [l["address"] for l in lines]
        self.assertEqual(len(addresses), len(set(addresses)),
                         "written twice: %r" % sorted(a for a in set(addresses) if addresses.count(a) > 1)[:10])
        self.assertEqual(set(addresses), expected)
        self.assertEqual(len(lines), 1000)
        ended = {}
        for l in lines:
            ended[l["ended"]] = ended.get(l["ended"], 0) + 1
            self.assertEqual(l["stream"], "/live/")
        # The third group and the last ended by their time to live; the
        # first two with their tables.
        self.assertGreaterEqual(ended.get("ttl", 0), 250, ended)
        self.assertGreaterEqual(ended.get("table", 0), 250, ended)
        repeated = [l for l in lines if l["hits"] >= 2]
        self.assertGreaterEqual(len(repeated), 200)

    def test_exactly_once_event(self):
        self.check_exactly_once("event")

    def test_exactly_once_prefork(self):
        self.check_exactly_once("prefork")

    def test_piped_log_through_rotatelogs(self):
        """The lines go through Debian's rotatelogs: those closed at a
        graceful restart and at the stop, as the program is stopped right
        after, reach its file as well as those ended by the time to live."""
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl %d\n" % TTL, files={"live/seg.ts": SEGMENT})
        out = os.path.join(h.root, "logs", "rotated")
        h.stop()
        h.directives += 'velloqSessionLog "|%s -f %s.%%Y%%m%%d 86400"\n' % (ROTATELOGS, out)
        h.start()
        for n in range(100):
            listen(h.port, "10.7.0.%d" % (n + 1))
        h.graceful()
        for n in range(100):
            listen(h.port, "10.7.1.%d" % (n + 1))
        time.sleep(TTL + 2.5)
        for n in range(100):
            listen(h.port, "10.7.2.%d" % (n + 1))
        h.stop()
        files = [f for f in os.listdir(os.path.join(h.root, "logs")) if f.startswith("rotated.")]
        self.assertEqual(len(files), 1, files)
        lines = read_lines(os.path.join(h.root, "logs", files[0]))
        self.assertEqual(len(lines), 300)
        self.assertEqual(len({l["address"] for l in lines}), 300)
        self.assertEqual(sorted({l["ended"] for l in lines}), ["table", "ttl"])


def hls_encoder(live):
    """A live HLS stream of one-second segments, written as an origin's
    encoder writes it (whole segments under their final names)."""
    return [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error",
            "-re", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25",
            "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
            "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-b:v", "100k",
            "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags", "delete_segments+temp_file",
            "-hls_segment_filename", os.path.join(live, "tv", "seg-%05d.ts"), os.path.join(live, "tv", "live.m3u8")]


class FfmpegSession(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def test_twenty_seconds_of_ffmpeg(self):
        """A real ffmpeg player reads a live HLS stream for 20 s at its own
        pace: one session line for it, of 18 to 22 seconds, on its stream."""
        h = self.httpd(directives='velloqEnabled On\nvelloqTtl 3\nvelloqSessionLog logs/sessions.log')
        os.makedirs(os.path.join(h.live, "tv"), exist_ok=True)
        os.chmod(os.path.join(h.live, "tv"), 0o755)
        log = open(os.path.join(h.root, "logs", "encoder.log"), "wb")
        encoder = subprocess.Popen(hls_encoder(h.live), stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=lambda: os.umask(0o022))

        def stop_encoder():
            if encoder.poll() is None:
                encoder.send_signal(signal.SIGINT)
                try:
                    encoder.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    encoder.kill()
                    encoder.wait()
            log.close()
        self.addCleanup(stop_encoder)
        playlist = os.path.join(h.live, "tv", "live.m3u8")
        deadline = time.time() + 60
        while not os.path.exists(playlist) or open(playlist).read().count(".ts") < 3:
            self.assertLess(time.time(), deadline, "the encoder wrote no playlist")
            time.sleep(0.2)
        agent = "velloq-session-player"
        player = subprocess.run(
            [FFMPEG, "-hide_banner", "-nostdin", "-loglevel", "error", "-user_agent", agent,
             "-re", "-i", h.url("/tv/live.m3u8"), "-t", "20", "-c", "copy", "-f", "null", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
        self.assertEqual(player.returncode, 0, player.stdout.decode("latin-1"))
        path = os.path.join(h.root, "logs", "sessions.log")
        lines = wait_lines(path, 1, 20)
        mine = [l for l in lines if l["address"] == "127.0.0.1:" + agent_hash(agent)]
        self.assertEqual(len(mine), 1, lines)
        self.assertEqual(mine[0]["stream"], "/tv/")
        self.assertTrue(18 <= mine[0]["seconds"] <= 22, mine[0])
        self.assertGreater(mine[0]["hits"], 20)


if __name__ == "__main__":
    unittest.main()
