"""The segment wait, seen from a client of a real httpd.

A media file that is ready at the first check is left to httpd's own file
handler; one that becomes ready during the wait is sent by the module itself in
chunked coding; one that never becomes ready is declined after 31 checks and
answered by httpd. Requests that wait the whole budget take about 31 seconds,
so they are all started together when a test class sets up its server.
"""

import os
import shutil
import tempfile
import time
import unittest

from velloq_httpd import Background, HttpdTestCase, payload, require_root

CHECKS = 31          # the first check and one after each of 30 sleeps
AGENT = "velloq-wait-test"


def fetch(h, name, address, **kwargs):
    """GET of a live file as the client address (via x-forwarded-for)."""
    headers = {"X-Forwarded-For": address, "User-Agent": AGENT}
    return h.get("/" + name, headers=headers, timeout=120, **kwargs)


def wait_traces(h, path):
    """The traces of the wait for one path, in log order."""
    return [t for t in h.traces() if t.startswith("segment ") and t.endswith("  " + path)]


def fill_after(h, name, waits, data):
    """Fills an existing empty file in place once `waits` checks found it empty."""
    path = os.path.join(h.live, name)
    if not h.wait_for_trace_count("segment wait  " + path, waits, timeout=90):
        raise AssertionError("%s: the request never reached wait %d" % (name, waits))
    with open(path, "r+b") as f:
        f.write(data)


class WaitAssertions:
    def assert_declined_after_budget(self, h, path, outcome):
        self.assertEqual(
            wait_traces(h, path),
            [outcome + " " + path, "segment wait  " + path] * CHECKS
            + ["segment wait retries exceded  " + path])

    def assert_sent_after_wait(self, h, path, outcome, data, at_least, response):
        traces = wait_traces(h, path)
        checks_failed = (len(traces) - 2) // 2
        self.assertGreaterEqual(checks_failed, at_least, traces)
        self.assertLess(checks_failed, CHECKS, traces)
        self.assertEqual(traces, [outcome + " " + path, "segment wait  " + path] * checks_failed + [
            "segment file size %d  %s" % (len(data), path),
            "segment final wait over must send  " + path])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(response.header("Content-Length"))
        self.assertEqual(response.body, data)

    def assert_served_by_httpd(self, response, data):
        self.assertEqual(response.status, 200)
        self.assertIsNone(response.header("Transfer-Encoding"))
        self.assertEqual(response.header("Content-Length"), str(len(data)))
        self.assertIsNotNone(response.header("ETag"))
        self.assertIsNotNone(response.header("Last-Modified"))
        self.assertEqual(response.body, data)


class SegmentWaitTest(WaitAssertions, HttpdTestCase):
    """One server at debug 1; the traces tell each request's checks apart by path."""

    @classmethod
    def setUpClass(cls):
        require_root()
        h = cls.h = cls.class_httpd(directives="velloqEnabled on\nvelloqDebug 1\n")
        live = h.live

        # Every request that runs the whole budget, started at once.
        os.mkdir(os.path.join(live, "directory.ts"))
        h.write("stays-empty.ts", b"")
        h.write("stays-empty.m3u8", b"")
        os.mkfifo(os.path.join(live, "fifo.ts"))
        cls.budget_cases = [
            # name, client address, outcome of every check
            ("never.ts", "10.1.0.1", "segment stat failure "),
            ("never.m4s", "10.1.0.2", "segment stat failure "),
            ("never.m3u8", "10.1.0.3", "segment stat failure "),
            ("never.mpd", "10.1.0.4", "segment stat failure "),
            ("directory.ts", "10.1.0.6", "segment file not found "),
            ("stays-empty.ts", "10.1.0.7", "segment file found but empty "),
            ("stays-empty.m3u8", "10.1.0.8", "segment file found but empty "),
            ("fifo.ts", "10.1.0.9", "segment file found but empty "),
        ]
        cls.budget = {name: Background(fetch, h, name, address)
                      for name, address, _ in cls.budget_cases}
        # httpd's own handler opens the FIFO once the module has declined, and
        # that open waits for a writer: give it one that writes nothing.
        cls.fifo_writer = Background(cls._release_fifo, h, os.path.join(live, "fifo.ts"))

        # Ready just before the last check: 30 checks fail, the 31st finds it.
        cls.last_data = payload(70000, seed=31)
        cls.last = Background(fetch, h, "last-check.ts", "10.1.0.10")
        cls.last_writer = Background(h.write_after_waits, "last-check.ts", CHECKS - 1, cls.last_data)

    @staticmethod
    def _release_fifo(h, path):
        if not h.wait_for_trace_count("segment wait retries exceded  " + path, 1, timeout=90):
            raise AssertionError("the FIFO request was never declined")
        deadline = time.time() + 30
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:     # ENXIO: nobody has the FIFO open for reading yet
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        os.close(fd)

    def path(self, name):
        return os.path.join(self.h.live, name)

    def test_ready_file_is_left_to_httpd(self):
        h = self.h
        target = h.write("link-target.bin", payload(4000, seed=9))
        cases = [
            # name, client address, contents
            ("ready.ts", "10.2.0.1", payload(188 * 7, seed=1)),
            ("ready.m4s", "10.2.0.2", payload(9000, seed=2)),
            ("ready.m3u8", "10.2.0.3", b"#EXTM3U\n#EXT-X-TARGETDURATION:2\nready.ts\n"),
            ("ready.mpd", "10.2.0.4", b"<?xml version=\"1.0\"?><MPD/>\n"),
            ("link.ts", "10.2.0.5", payload(4000, seed=9)),
        ]
        for name, address, data in cases:
            with self.subTest(name=name):
                if name == "link.ts":
                    os.symlink(target, self.path(name))
                else:
                    h.write(name, data)
                response = fetch(h, name, address)
                self.assert_served_by_httpd(response, data)
                # one check, no sleep, and no must-send verdict
                self.assertEqual(wait_traces(h, self.path(name)),
                                 ["segment file size %d  %s" % (len(data), self.path(name))])
                self.assertEqual(h.listener_hits(address), 1)

    def test_file_that_appears_during_the_wait_is_sent_chunked(self):
        h = self.h
        cases = [
            # name, client address, checks that fail before it appears, contents
            ("late-1.ts", "10.3.0.1", 1, payload(188 * 100, seed=3)),
            ("late-2.ts", "10.3.0.2", 2, payload(600000, seed=4)),
            ("late-3.ts", "10.3.0.3", 3, b"abc"),
            ("late-1.m4s", "10.3.0.4", 1, payload(1000, seed=5)),
            ("late-2.m3u8", "10.3.0.5", 2, b"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\nlate-2.ts\n"),
            ("late-1.mpd", "10.3.0.6", 1, b"<?xml version=\"1.0\"?><MPD type=\"dynamic\"/>\n"),
        ]
        running = [(case, Background(fetch, h, case[0], case[1]),
                    Background(h.write_after_waits, case[0], case[2], case[3])) for case in cases]
        for (name, address, waits, data), request, writer in running:
            with self.subTest(name=name):
                writer.result()
                response = request.result()
                self.assert_sent_after_wait(h, self.path(name), "segment stat failure ", data,
                                            waits, response)
                self.assertEqual(h.listener_hits(address), 1)

    def test_empty_file_that_fills_takes_the_sending_path(self):
        h = self.h
        data = payload(5000, seed=6)
        h.write("fills.ts", b"")
        request = Background(fetch, h, "fills.ts", "10.4.0.1")
        fill_after(h, "fills.ts", 2, data)
        response = request.result()
        self.assert_sent_after_wait(h, self.path("fills.ts"), "segment file found but empty ",
                                    data, 2, response)
        self.assertEqual(h.listener_hits("10.4.0.1"), 1)

    def test_dangling_link_is_a_stat_failure_until_its_target_appears(self):
        # httpd itself refuses a URL that is a dangling link before the
        # handler runs, so the link is made while the request already waits.
        h = self.h
        data = payload(3000, seed=7)
        link, target = self.path("dangling.ts"), self.path("dangling-target.bin")
        request = Background(fetch, h, "dangling.ts", "10.5.0.1")
        self.assertTrue(h.wait_for_trace_count("segment wait  " + link, 1))
        os.symlink(target, link)
        # at least two checks see the link pointing at nothing
        self.assertTrue(h.wait_for_trace_count("segment wait  " + link, 3))
        h.write("dangling-target.bin", data)
        response = request.result()
        self.assert_sent_after_wait(h, link, "segment stat failure ", data, 3, response)

    def test_file_ready_at_the_last_check_is_still_sent(self):
        self.last_writer.result()
        response = self.last.result()
        path = self.path("last-check.ts")
        self.assert_sent_after_wait(self.h, path, "segment stat failure ", self.last_data,
                                    CHECKS - 1, response)
        self.assertEqual(len(wait_traces(self.h, path)), 2 * (CHECKS - 1) + 2)
        self.assertEqual(self.h.listener_hits("10.1.0.10"), 1)

    def test_file_never_ready_is_declined_after_31_checks(self):
        h = self.h
        answers = {
            # what httpd answers from the information it took before the handler ran
            "never.ts": (404, None), "never.m4s": (404, None), "never.m3u8": (404, None),
            "never.mpd": (404, None),
            "directory.ts": (404, None),
            "stays-empty.ts": (200, b""), "stays-empty.m3u8": (200, b""), "fifo.ts": (200, b""),
        }
        self.fifo_writer.result()
        for name, address, outcome in self.budget_cases:
            with self.subTest(name=name):
                response = self.budget[name].result()
                path = self.path(name)
                self.assert_declined_after_budget(h, path, outcome)
                status, body = answers[name]
                self.assertEqual(response.status, status)
                self.assertIsNone(response.header("Transfer-Encoding"))
                if body is not None:
                    self.assertEqual(response.header("Content-Length"), "0")
                    self.assertEqual(response.body, body)
                    self.assertIsNotNone(response.header("Last-Modified"))
                self.assertEqual(h.listener_hits(address), 0)
                self.assertNotIn("segment final wait over must send  " + path, h.traces())


class QuietWaitTest(WaitAssertions, HttpdTestCase):
    """At debug 0 the wait behaves the same and writes nothing to the log."""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(directives="velloqEnabled on\nvelloqDebug 0\n")

    def test_wait_writes_no_trace_at_debug_0(self):
        h = self.h
        started = time.time()
        never = Background(fetch, h, "never.ts", "10.6.0.1")
        late = Background(fetch, h, "late.ts", "10.6.0.2")
        ready_data = payload(2000, seed=10)
        h.write("ready.ts", ready_data)
        self.assert_served_by_httpd(fetch(h, "ready.ts", "10.6.0.3"), ready_data)

        # Nothing in the log tells where the wait is: the file appears well
        # after the request arrived and long before the budget runs out.
        late_data = payload(10000, seed=11)
        time.sleep(3)
        h.write("late.ts", late_data)
        response = late.result()
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Transfer-Encoding"), "chunked")
        self.assertEqual(response.body, late_data)

        response = never.result()
        self.assertEqual(response.status, 404)
        # the budget's 30 sleeps were still taken
        self.assertGreaterEqual(time.time() - started, CHECKS - 1)

        self.assertEqual([h.listener_hits(a) for a in ("10.6.0.1", "10.6.0.2", "10.6.0.3")],
                         [0, 1, 1])
        self.assertEqual(h.traces(), [])


FILLER = """#!/usr/bin/python3
# A RewriteMap program. Each key is the path of a live file whose name ends in
# "-<size>.<type>": it writes that many bytes there (into the existing file
# when there is one) and answers that it knows no value.
import os
import sys
for line in sys.stdin:
    path = line.strip()
    size = int(path.rsplit("-", 1)[1].split(".")[0])
    with open(path, "r+b" if os.path.exists(path) else "wb") as f:
        f.write(bytes((i * 13) % 256 for i in range(size)))
    sys.stdout.write("NULL\\n")
    sys.stdout.flush()
"""


def filler_bytes(size):
    """What the map program writes for a size."""
    return bytes((i * 13) % 256 for i in range(size))


class HandOverTest(WaitAssertions, HttpdTestCase):
    """A file that becomes ready after httpd's own look at it but before the
    handler's first check is declined, and httpd must then serve what the
    check found rather than what it saw itself. mod_rewrite's per-directory
    rules run in the fixup phase, after that look and before the handler, so a
    map program called from one makes the file appear or fill at exactly that
    point."""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.tools = tempfile.mkdtemp(prefix="velloq-filler-")
        os.chmod(cls.tools, 0o755)
        cls.filler = os.path.join(cls.tools, "filler.py")
        with open(cls.filler, "w") as f:
            f.write(FILLER)
        os.chmod(cls.filler, 0o755)
        cls.addClassCleanup(shutil.rmtree, cls.tools, ignore_errors=True)
        cls.h = cls.class_httpd(
            modules=["rewrite"],
            directives="velloqEnabled on\nvelloqDebug 1\n"
                       "RewriteEngine On\nRewriteMap filler prg:%s\n" % cls.filler,
            live_directives="Options FollowSymLinks\n    RewriteEngine On\n"
                            "    RewriteRule ^(fill-.*)$ - [E=VQ:${filler:%{REQUEST_FILENAME}}]")

    def test_file_ready_only_after_httpds_look_is_served_in_full(self):
        h = self.h
        cases = [
            # name, client address, exists empty at httpd's look
            ("fill-new-70000.ts", "10.7.0.1", False),
            ("fill-new-512001.m4s", "10.7.0.2", False),
            ("fill-new-300.m3u8", "10.7.0.3", False),
            ("fill-empty-4000.ts", "10.7.0.4", True),
            ("fill-empty-600.mpd", "10.7.0.5", True),
        ]
        for name, address, exists_empty in cases:
            with self.subTest(name=name):
                path = os.path.join(h.live, name)
                if exists_empty:
                    h.write(name, b"")
                else:
                    self.assertFalse(os.path.exists(path))
                data = filler_bytes(int(name.rsplit("-", 1)[1].split(".")[0]))
                response = fetch(h, name, address)
                self.assert_served_by_httpd(response, data)
                # the handler's first check found it ready: no wait
                self.assertEqual(wait_traces(h, path),
                                 ["segment file size %d  %s" % (len(data), path)])
                self.assertEqual(h.listener_hits(address), 1)


if __name__ == "__main__":
    unittest.main()
