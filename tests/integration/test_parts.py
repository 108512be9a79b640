"""Parts and preload-hinted segments as a low-latency packager writes them:
asked for before they exist, or while they are empty or half-written, they
are waited for and followed to their last byte, never answered with a 200
that holds less than the file. A table of small writers under the event
and prefork MPMs, an empty file still held open at the end of the wait, and
the test packager (tests/tools/ll_packager.py) with a client that asks for
every hinted part and segment as soon as the playlist names it."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

from velloq_httpd import Background, HttpdTestCase, payload, raw_request, require_root

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGER = os.path.join(HERE, "..", "tools", "ll_packager.py")
DIRECTIVES = "velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters off\n"
PIECE = 20000
# Every process runs from the start and none is added: a process started
# while a file is being written, after its last write, has not seen its
# writer, and takes the file for complete until the next write.
FIXED_PROCESSES = {
    "event": "StartServers 2\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
             "MinSpareThreads 16\nMaxSpareThreads 64\n",
    "prefork": "StartServers 8\nMinSpareServers 8\nMaxSpareServers 8\nServerLimit 8\nMaxRequestWorkers 8\n",
}


def fixed_httpd(test, mpm, directives, **kwargs):
    """A server whose processes all run before the first request."""
    h = test.httpd(mpm=mpm, directives=directives, mpm_settings=FIXED_PROCESSES[mpm], **kwargs)
    want = 2 if mpm == "event" else 8
    deadline = time.time() + 60
    while len(h.children()) < want and time.time() < deadline:
        time.sleep(0.1)
    return h

# Each writer, step by step. open: the file under its own name, empty;
# open_hinted: under the name its packager first hinted; rename_hinted: the
# open file to its own name; write: the next piece; renamed: the whole file
# written under a temporary name and renamed into place; early: a client
# asks now and the writer goes on once it waits; mid: a client asks now
# and the writer goes on once it is followed; pause: 0.3 s.
WRITERS = [
    ("absent_then_written_in_place",
     ["early", "open", "write", "mid", "pause", "write", "close"]),
    ("created_empty_then_filled_in_two_writes",
     ["open", "early", "pause", "write", "mid", "pause", "write", "close"]),
    ("renamed_into_place",
     ["early", "renamed"]),
    ("hinted_empty_renamed_to_its_name_then_written",
     ["open_hinted", "early", "rename_hinted", "pause", "write", "mid", "pause", "write", "close"]),
    ("hinted_segment_growing_part_by_part",
     ["open", "early", "write", "mid", "pause", "write", "pause", "write", "pause", "write", "close"]),
]


def fetch(h, name, client):
    return raw_request(h.port, "GET", "/" + name, timeout=60,
                       headers={"User-Agent": "parts-" + client})


class Writer:
    def __init__(self, test, h, name, seed):
        self.test, self.h, self.name = test, h, name
        self.path = os.path.join(h.live, name)
        self.hinted = os.path.join(h.live, "hinted" + name)
        self.data = payload(PIECE * 4, seed=seed)
        self.written = 0
        self.fd = None
        self.clients = {}

    def ask(self, client, trace):
        self.clients[client] = Background(fetch, self.h, self.name, client)
        self.test.assertTrue(self.h.wait_for_trace_count(trace + self.path, 1, timeout=60),
                             "%s: the %s client never got there" % (self.name, client))

    def run(self, steps):
        for step in steps:
            if step == "early":
                self.ask("early", "segment wait  ")
            elif step == "mid":
                self.ask("mid", "segment being written, followed  ")
            elif step in ("open", "open_hinted"):
                self.fd = os.open(self.path if step == "open" else self.hinted,
                                  os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.fchmod(self.fd, 0o644)
            elif step == "rename_hinted":
                os.rename(self.hinted, self.path)
            elif step == "write":
                os.write(self.fd, self.data[self.written:self.written + PIECE])
                self.written += PIECE
            elif step == "renamed":
                self.written = len(self.data)
                self.h.write(self.name, self.data)
            elif step == "pause":
                time.sleep(0.3)
            elif step == "close":
                os.close(self.fd)
        return self.data[:self.written]


class PartsTest(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check_writers(self, mpm):
        h = fixed_httpd(self, mpm, DIRECTIVES)
        for seed, (case, steps) in enumerate(WRITERS):
            with self.subTest(mpm=mpm, case=case):
                writer = Writer(self, h, case + ".m4s", seed)
                final = writer.run(steps)
                for client, request in writer.clients.items():
                    response = request.result()
                    self.assertEqual(response.status, 200, client)
                    # a body that ended short would be None: the last chunk
                    # comes only after the writer's close
                    self.assertEqual(response.body, final, client)
                    if "write" in steps:
                        self.assertEqual(response.header("Transfer-Encoding"), "chunked", client)
                        self.assertIsNone(response.header("Content-Length"), client)

    def test_writers_event(self):
        self.check_writers("event")

    def test_writers_prefork(self):
        self.check_writers("prefork")

    def test_hinted_part_never_written(self):
        # At the end of the wait: an empty file still held open would go out
        # from httpd as a whole file of 0 bytes, and is answered as a wait
        # that cannot be taken now, to be asked for again; a hinted name
        # whose file the packager renamed to another name while the request
        # waited is a plain 404, not a failed open
        cases = [("held-open.m4s", False, 503), ("renamed-away.m4s", True, 404)]
        for mpm in ("event", "prefork"):
            h = fixed_httpd(self, mpm, DIRECTIVES + "velloqWaitTimeout 2\n")
            for name, rename, status in cases:
                with self.subTest(mpm=mpm, name=name):
                    path = os.path.join(h.live, name)
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
                    os.fchmod(fd, 0o644)
                    try:
                        request = Background(fetch, h, name, "deadline")
                        self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1, timeout=60))
                        if rename:
                            os.rename(path, os.path.join(h.live, "other" + name))
                        response = request.result()
                    finally:
                        os.close(fd)
                    self.assertEqual(response.status, status)
                    if status == 503:
                        self.assertEqual(response.header("Retry-After"), "1")
                    self.assertIn("segment wait retries exceded  " + path, h.traces())


class HintFollower:
    """A client that reads the media playlist through the module every
    50 ms and asks at once for each part the preload hint names, and for the
    segment of every hinted first part, keeping each answer by name."""

    HINT = re.compile(r'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="([^"]+)"')

    def __init__(self, h, packager):
        self.h, self.packager = h, packager
        self.asked = {}
        self.errors = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def ask(self, name):
        if name not in self.asked:
            self.asked[name] = Background(fetch, self.h, name, "hint")

    def run(self):
        try:
            while self.packager.poll() is None:
                r = fetch(self.h, "llmedia.m3u8", "playlist")
                if r.status == 200:
                    for name in self.HINT.findall(r.text()):
                        self.ask(name)
                        part = re.fullmatch(r"ll(\d+)p0\.m4s", name)
                        if part:
                            self.ask("ll%s.m4s" % part.group(1))
                time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.errors.append(e)


class PackagerThroughModuleTest(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def follow_hints(self, mpm, parts):
        # a hinted part that turns out to be another one is renamed, and its
        # hinted name never comes: its request ends at the end of the wait
        h = fixed_httpd(self, mpm, DIRECTIVES + "velloqWaitTimeout 3\n")
        log = open(os.path.join(h.root, "logs", "packager.log"), "wb")
        packager = subprocess.Popen(
            [sys.executable, PACKAGER, "--out", h.live, "--seconds", "9", "--size", "320x180",
             "--keep", "100", "--parts", parts], stdin=subprocess.DEVNULL, stdout=log,
            stderr=subprocess.STDOUT, start_new_session=True)
        try:
            follower = HintFollower(h, packager)
            self.assertEqual(packager.wait(timeout=120), 0)
        finally:
            if packager.poll() is None:
                packager.terminate()
                packager.wait(20)
            log.close()
        follower.thread.join(60)
        self.assertEqual(follower.errors, [])
        whole = {"part": 0, "segment": 0}
        for name, request in sorted(follower.asked.items()):
            response = request.result()
            path = os.path.join(h.live, name)
            if not os.path.exists(path):
                self.assertIn(response.status, (404, 503), name)
                continue
            with open(path, "rb") as f:
                final = f.read()
            self.assertEqual((name, response.status), (name, 200))
            self.assertTrue(final)
            self.assertEqual(response.body, final, name)
            whole["part" if "p" in name[2:] else "segment"] += 1
        # 9 s of 0.5 s parts and 2 s segments, less the first segment that
        # is not published and the start of the encoder
        self.assertGreaterEqual(whole["part"], 8, whole)
        self.assertGreaterEqual(whole["segment"], 2, whole)

    def test_parts_in_place_event(self):
        self.follow_hints("event", "inplace")

    def test_parts_renamed_prefork(self):
        self.follow_hints("prefork", "rename")


if __name__ == "__main__":
    unittest.main()
