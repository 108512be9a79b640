"""Blocking playlist reload through a real httpd, under the event and the
prefork MPM: a GET of a low-latency playlist with _HLS_msn (and _HLS_part)
is answered at once when the playlist holds what it asks for, refused with
400 when it asks wrongly or too far ahead, held until a rename brings what it
asks for and then answered with that playlist, and answered 503 after three
target durations without it. Playlists that do not offer blocking reloads,
and other query parameters, are served as ever. The access token is checked
before anything is held, and a held request counts its listener once, when
it is answered. A thousand requests held on one playlist are woken by one
rename, every one with the new playlist, and each process reads the new
playlist once.
"""

import os
import re
import resource
import select
import socket
import subprocess
import sys
import time
import unittest

from velloq_httpd import (HttpdTestCase, read_response, rename_into_place, request_bytes, require_root,
                          started_pool)

AGENT = "velloq-reload-test"


def playlist(first, segments, pending, target=2, block=True, ended=False, skip_until=None):
    """An LL-HLS media playlist as a packager writes it: `segments` gives the
    part count of each complete segment from media sequence `first` on,
    `pending` the parts so far of the segment after them."""
    lines = ["#EXTM3U", "#EXT-X-VERSION:6", "#EXT-X-TARGETDURATION:%d" % target]
    if block:
        lines.append("#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.500"
                     + (",CAN-SKIP-UNTIL=%.1f" % skip_until if skip_until else ""))
    lines += ["#EXT-X-PART-INF:PART-TARGET=0.500", "#EXT-X-MEDIA-SEQUENCE:%d" % first,
              '#EXT-X-MAP:URI="llinit.m4s"']
    msn = first
    for parts in segments:
        lines += ['#EXT-X-PART:DURATION=0.50000,URI="ll%05dp%d.m4s"' % (msn, p) for p in range(parts)]
        lines += ["#EXTINF:%.5f," % (parts * 0.5), "ll%05d.m4s" % msn]
        msn += 1
    lines += ['#EXT-X-PART:DURATION=0.50000,URI="ll%05dp%d.m4s"' % (msn, p) for p in range(pending)]
    if ended:
        lines.append("#EXT-X-ENDLIST")
    else:
        lines.append('#EXT-X-PRELOAD-HINT:TYPE=PART,URI="ll%05dp%d.m4s"' % (msn, pending))
    return ("\n".join(lines) + "\n").encode()


def open_request(port, path, headers=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    hdrs = {"Connection": "close", "User-Agent": AGENT}
    hdrs.update(headers or {})
    s.sendall(request_bytes("GET", path, hdrs))
    return s


def answer_of(sock, timeout=30):
    """(seconds on the monotonic clock when the first byte was there, response)."""
    readable, _, _ = select.select([sock], [], [], timeout)
    if not readable:
        raise AssertionError("no answer within %ss" % timeout)
    at = time.monotonic()
    return at, read_response(sock)


def wait_held(h, path, count, timeout=60):
    if not h.wait_for_trace_count("playlist reload held " + os.path.join(h.live, path), count, timeout=timeout):
        raise AssertionError("%d requests for %s were never held" % (count, path))


# State A: segments 10 and 11 complete with two parts each, segment 12 with
# its first part. Target duration 2 s: a hold lasts at most 6 s.
A = playlist(10, [2, 2], 1)
PLAIN = playlist(10, [2, 2], 1, block=False)
# At state A: (label, path and query, status, body).
AT_ONCE = [
    ("complete segment", "/live.m3u8?_HLS_msn=11", 200, A),
    ("listed part", "/live.m3u8?_HLS_msn=12&_HLS_part=0", 200, A),
    ("part past a segment followed by parts", "/live.m3u8?_HLS_msn=11&_HLS_part=7", 200, A),
    ("segment gone from the window", "/live.m3u8?_HLS_msn=3", 200, A),
    ("other parameters only", "/live.m3u8?token=abc&x=1", 200, A),
    ("directives among others", "/live.m3u8?a=1&_HLS_msn=11&b", 200, A),
    ("not advertised", "/plain.m3u8?_HLS_msn=99", 200, PLAIN),
    ("not advertised, part alone", "/plain.m3u8?_HLS_part=1", 200, PLAIN),
    ("not advertised, malformed", "/plain.m3u8?_HLS_msn=x", 200, PLAIN),
    ("msn three past the last segment", "/live.m3u8?_HLS_msn=14", 400, None),
    ("part past the advance part limit", "/live.m3u8?_HLS_msn=12&_HLS_part=7", 400, None),
    ("part without msn", "/live.m3u8?_HLS_part=1", 400, None),
    ("not a number", "/live.m3u8?_HLS_msn=1x", 400, None),
    ("signed", "/live.m3u8?_HLS_msn=-1", 400, None),
    ("blank", "/live.m3u8?_HLS_msn=%2012", 400, None),
    ("empty", "/live.m3u8?_HLS_msn=", 400, None),
    ("overflow", "/live.m3u8?_HLS_msn=99999999999999999999", 400, None),
    ("given twice", "/live.m3u8?_HLS_msn=12&_HLS_msn=12", 400, None),
]
# Held at state A, each released by one of the renames that follow:
# (label, query, the state that answers it).
B = playlist(10, [2, 2], 2)           # 12.1 listed
C = playlist(10, [2, 2, 2], 0)        # 12 complete with two parts
D = playlist(10, [2, 2, 2], 1)        # 13.0 listed
HELD = [
    ("next part", "_HLS_msn=12&_HLS_part=1", B),
    ("omitted part waits for the whole segment", "_HLS_msn=12", C),
    ("part index past the segment's last rolls into the next", "_HLS_msn=12&_HLS_part=2", D),
]


class BlockingReloadRulesTest(HttpdTestCase):
    def check_rules(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\n",
                       files={"live.m3u8": A, "plain.m3u8": PLAIN,
                              "still.m3u8": playlist(40, [2], 1, target=1)})
        for label, path, status, body in AT_ONCE:
            with self.subTest(mpm=mpm, case=label):
                started = time.monotonic()
                r = h.get(path, headers={"User-Agent": AGENT}, timeout=30)
                # A hold would last six seconds.
                self.assertLess(time.monotonic() - started, 3)
                self.assertEqual(r.status, status)
                if body is not None:
                    self.assertEqual(r.body, body)
                    self.assertEqual(r.header("Content-Length"), str(len(body)))
                    self.assertIsNotNone(r.header("ETag"))
        self.assertEqual(h.trace_count("playlist reload held " + os.path.join(h.live, "live.m3u8")), 0)

        socks = [open_request(h.port, "/live.m3u8?" + query) for _, query, _ in HELD]
        still = open_request(h.port, "/still.m3u8?_HLS_msn=41")
        started = time.monotonic()
        try:
            wait_held(h, "live.m3u8", len(HELD))
            wait_held(h, "still.m3u8", 1)
            answers = {}
            for state in (B, C, D):
                renamed = rename_into_place(h, "live.m3u8", state)
                for i, (label, _, released_by) in enumerate(HELD):
                    if released_by is state:
                        answers[label] = (renamed,) + answer_of(socks[i])
            done, still_answer = answer_of(still, timeout=30)
        finally:
            for s in socks + [still]:
                s.close()
        for label, _, released_by in HELD:
            with self.subTest(mpm=mpm, case=label):
                renamed, first_byte, r = answers[label]
                self.assertEqual((r.status, r.body), (200, released_by))
                # Woken by the rename, not by a once-a-second check.
                self.assertLess(first_byte - renamed, 1.0)
        with self.subTest(mpm=mpm, case="written in place"):
            self.check_written_in_place(h)
        with self.subTest(mpm=mpm, case="not advanced within three target durations"):
            self.assertEqual(still_answer.status, 503)
            self.assertRegex(still_answer.header("Retry-After") or "", r"^[1-4]$")
            self.assertGreaterEqual(done - started, 2.5)
            self.assertLess(done - started, 20)

    def check_written_in_place(self, h):
        """A packager that rewrites the playlist in place: the first half it
        writes already lists the part asked for, and a reader that took it
        would answer with half a playlist. The answer waits for the close."""
        whole = playlist(10, [2, 2, 2], 2)
        cut = whole.index(b"#EXT-X-PRELOAD-HINT")
        sock = open_request(h.port, "/live.m3u8?_HLS_msn=13&_HLS_part=1")
        try:
            wait_held(h, "live.m3u8", len(HELD) + 1)
            with open(os.path.join(h.live, "live.m3u8"), "r+b", buffering=0) as f:
                f.truncate(0)
                f.write(whole[:cut])
                # The writer's pace: half a second between its two writes.
                time.sleep(0.5)
                self.assertEqual(select.select([sock], [], [], 0)[0], [], "answered before the writer closed")
                f.write(whole[cut:])
            closed = time.monotonic()
            first_byte, r = answer_of(sock)
        finally:
            sock.close()
        self.assertEqual((r.status, r.body), (200, whole))
        self.assertLess(first_byte - closed, 1.0)

    def test_event(self):
        require_root()
        self.check_rules("event")

    def test_prefork(self):
        require_root()
        self.check_rules("prefork")


PROTECTED = """velloqEnabled on
velloqDebug 1
velloqProtected on
velloqHlsProtected on
velloqCookie reload
velloqSecret s3cret
"""


class TokenAndListenersTest(HttpdTestCase):
    """The token is checked before a request is held or refused for its
    directives, and a held request is one listener hit, when answered."""

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives=PROTECTED, files={"live.m3u8": A})
        path = os.path.join(h.live, "live.m3u8")
        for label, query in (("would be held", "_HLS_msn=12&_HLS_part=1"), ("would be refused", "_HLS_msn=x")):
            with self.subTest(mpm=mpm, case="no token, " + label):
                started = time.monotonic()
                r = h.get("/live.m3u8?" + query, headers={"User-Agent": AGENT}, timeout=30)
                self.assertLess(time.monotonic() - started, 3)
                self.assertIn(r.status, (401, 403))
        self.assertEqual(h.trace_count("playlist reload held " + path), 0)
        token = {"Cookie": "reload=s3cret", "X-Forwarded-For": "10.9.0.1"}
        r = h.get("/live.m3u8?_HLS_msn=x", headers=dict(token, **{"User-Agent": AGENT}), timeout=30)
        self.assertEqual(r.status, 400)
        self.assertEqual(h.listener_hits("10.9.0.1"), 0)
        sock = open_request(h.port, "/live.m3u8?_HLS_msn=12&_HLS_part=1", token)
        try:
            wait_held(h, "live.m3u8", 1)
            # Held: not counted yet.
            self.assertEqual(h.listener_hits("10.9.0.1"), 0)
            rename_into_place(h, "live.m3u8", B)
            _, r = answer_of(sock)
        finally:
            sock.close()
        self.assertEqual((r.status, r.body), (200, B))
        self.assertEqual(h.listener_hits("10.9.0.1"), 1)

    def test_event(self):
        require_root()
        self.check("event")

    def test_prefork(self):
        require_root()
        self.check("prefork")


class HeldAcrossLifecycleTest(HttpdTestCase):
    """Held reloads count against velloqMaxWaiters as every wait does, and
    live through a graceful restart (the old process answers them) and a
    stop (they end with their process)."""

    def test_refused_over_the_waiter_limit(self):
        require_root()
        h = self.httpd(directives="velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters 1\n",
                       files={"live.m3u8": A})
        first = open_request(h.port, "/live.m3u8?_HLS_msn=12&_HLS_part=1")
        try:
            wait_held(h, "live.m3u8", 1)
            r = h.get("/live.m3u8?_HLS_msn=12&_HLS_part=1", headers={"User-Agent": AGENT}, timeout=30)
            self.assertEqual(r.status, 503)
            self.assertRegex(r.header("Retry-After") or "", r"^[1-4]$")
            rename_into_place(h, "live.m3u8", B)
            _, answered = answer_of(first)
        finally:
            first.close()
        self.assertEqual((answered.status, answered.body), (200, B))

    def test_graceful_restart_and_stop(self):
        require_root()
        settings = """
StartServers 2
ServerLimit 4
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 32
MaxSpareThreads 32
"""
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, mpm_settings=settings if mpm == "event" else None,
                               directives="velloqEnabled on\nvelloqDebug 1\n", files={"live.m3u8": A})
                socks = [open_request(h.port, "/live.m3u8?_HLS_msn=12&_HLS_part=1") for _ in range(4)]
                try:
                    wait_held(h, "live.m3u8", 4)
                    old = h.graceful(wait_old=False)
                    rename_into_place(h, "live.m3u8", B)
                    answers = [answer_of(s)[1] for s in socks]
                    h.wait_exited(old, timeout=30)
                finally:
                    for s in socks:
                        s.close()
                self.assertEqual([(a.status, a.body) for a in answers], [(200, B)] * 4)
                later = [open_request(h.port, "/live.m3u8?_HLS_msn=12&_HLS_part=2") for _ in range(4)]
                try:
                    wait_held(h, "live.m3u8", 8)
                    workers = h.workers()
                    h.stop(timeout=20)
                    self.assertFalse(h.workers() & workers)
                finally:
                    for s in later:
                        s.close()


PACKAGER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "ll_packager.py")


def position(text):
    """(media sequence of the first segment not complete, its parts listed)."""
    first = int(re.search(r"^#EXT-X-MEDIA-SEQUENCE:(\d+)$", text, re.M).group(1))
    complete, pending, extinf = 0, 0, False
    for line in text.splitlines():
        if line.startswith("#EXTINF:"):
            extinf = True
        elif line.startswith("#EXT-X-PART:"):
            pending += 1
        elif line and not line.startswith("#") and extinf:
            complete, pending, extinf = complete + 1, 0, False
    return first + complete, pending


class PackagerTest(HttpdTestCase):
    """The test packager's live playlist (0.5 s parts, renamed into place
    after each) through the module: a player that always asks for the part
    after the last one it has is answered once per part, each time with a
    playlist that holds that part, never with the one it had."""

    def follow(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\n")
        log = open(os.path.join(h.root, "logs", "packager.log"), "wb")
        packager = subprocess.Popen(
            [sys.executable, PACKAGER, "--out", h.live, "--seconds", "9", "--size", "320x180"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        answers = []
        try:
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(h.live, "llmedia.m3u8")) and time.time() < deadline:
                time.sleep(0.05)
            text = h.get("/llmedia.m3u8", headers={"User-Agent": AGENT}).text()
            while packager.poll() is None and "#EXT-X-ENDLIST" not in text:
                msn, part = position(text)
                asked = time.monotonic()
                r = h.get("/llmedia.m3u8?_HLS_msn=%d&_HLS_part=%d" % (msn, part),
                          headers={"User-Agent": AGENT}, timeout=30)
                answers.append((msn, part, r.status, time.monotonic() - asked, r.text()))
                if r.status != 200:
                    break
                text = r.text()
            self.assertEqual(packager.wait(timeout=120), 0)
        finally:
            if packager.poll() is None:
                packager.terminate()
                packager.wait(20)
            log.close()
        self.assertGreaterEqual(len(answers), 8, [a[:4] for a in answers])
        for msn, part, status, took, body in answers:
            with self.subTest(asked=(msn, part)):
                self.assertEqual(status, 200)
                got = position(body)
                # The part asked for, or the next segment's first once the
                # segment completed with fewer parts.
                self.assertTrue(got > (msn, part) or (got[0] > msn), (got, msn, part))
                # Held for a part, not three target durations.
                self.assertLess(took, 2.0)

    def test_event(self):
        require_root()
        self.follow("event")

    def test_prefork(self):
        require_root()
        self.follow("prefork")


def delta_of(whole, first_kept):
    """The delta update of `whole` that skips every segment before media
    sequence first_kept: its own tags (version 9), EXT-X-SKIP, the map the
    kept segments still need, and the kept segments as they are."""
    head, _, _ = whole.partition(b"#EXT-X-MAP")
    kept = whole[whole.index(b'#EXT-X-PART:DURATION=0.50000,URI="ll%05dp0.m4s"' % first_kept):]
    skipped = first_kept - 10
    return (head.replace(b"#EXT-X-VERSION:6", b"#EXT-X-VERSION:9")
            + b"#EXT-X-SKIP:SKIPPED-SEGMENTS=%d\n" % skipped + b'#EXT-X-MAP:URI="llinit.m4s"\n' + kept)


class DeltaUpdateTest(HttpdTestCase):
    """_HLS_skip=YES (and v2) on a playlist that offers delta updates: the
    segments older than CAN-SKIP-UNTIL give way to EXT-X-SKIP, at once or
    after a hold; without CAN-SKIP-UNTIL the parameter is ignored."""

    def test_delta_updates(self):
        require_root()
        # Ten 1 s segments and half a second of parts: with a boundary of
        # 6 s the five that start more than 6 s before the end are skipped.
        whole = playlist(10, [2] * 10, 1, target=1, skip_until=6.0)
        h = self.httpd(directives="velloqEnabled on\nvelloqDebug 1\n",
                       files={"live.m3u8": whole, "plain.m3u8": playlist(10, [2] * 10, 1, target=1)})
        full = h.get("/live.m3u8", headers={"User-Agent": AGENT})
        for query in ("_HLS_skip=YES", "_HLS_skip=v2", "_HLS_msn=19&_HLS_skip=YES"):
            with self.subTest(query=query):
                r = h.get("/live.m3u8?" + query, headers={"User-Agent": AGENT})
                self.assertEqual((r.status, r.body), (200, delta_of(whole, 15)))
                self.assertNotEqual(r.header("ETag"), full.header("ETag"))
        r = h.get("/plain.m3u8?_HLS_skip=YES", headers={"User-Agent": AGENT})
        self.assertEqual((r.status, r.body), (200, playlist(10, [2] * 10, 1, target=1)))
        sock = open_request(h.port, "/live.m3u8?_HLS_msn=20&_HLS_part=1&_HLS_skip=YES")
        try:
            wait_held(h, "live.m3u8", 1)
            later = playlist(10, [2] * 11, 1, target=1, skip_until=6.0)
            rename_into_place(h, "live.m3u8", later)
            _, r = answer_of(sock)
        finally:
            sock.close()
        # A second more at the end: the boundary moves past segment 15.
        self.assertEqual((r.status, r.body), (200, delta_of(later, 16)))


# Event: two processes of 32 threads, each with room for far more suspended
# connections than threads (ThreadsPerChild + idle x factor).
MANY_EVENT = started_pool("event", 64, factor=50, backlog=4096)
# Prefork: a process per held request; 40 processes, of which 32 may wait.
MANY_PREFORK = started_pool("prefork", 40, backlog=1024)


class ManyHeldTest(HttpdTestCase):
    def check_many(self, mpm, settings, count, directives):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))
        h = self.httpd(mpm=mpm, mpm_settings=settings, directives=directives, files={"live.m3u8": A})
        path = os.path.join(h.live, "live.m3u8")
        socks = []
        try:
            for _ in range(count):
                socks.append(open_request(h.port, "/live.m3u8?_HLS_msn=12&_HLS_part=1"))
            wait_held(h, "live.m3u8", count, timeout=120)
            mark = h.log_mark()
            rename_into_place(h, "live.m3u8", B)
            pending = {s: None for s in socks}
            deadline = time.time() + 60
            while any(v is None for v in pending.values()) and time.time() < deadline:
                waiting = [s for s, v in pending.items() if v is None]
                readable, _, _ = select.select(waiting[:1000], [], [], 1)
                for s in readable:
                    pending[s] = read_response(s)
        finally:
            for s in socks:
                s.close()
        answers = list(pending.values())
        self.assertEqual(sum(1 for a in answers if a is not None and (a.status, a.body) == (200, B)), count)
        # One read of the new playlist per process, whatever the number of
        # requests it held.
        reads = {}
        for line in h.error_log()[mark:].splitlines():
            m = re.search(r"\[pid (\d+)(?::tid \d+)?\] playlist read (.*)$", line)
            if m and m.group(2) == path:
                reads[m.group(1)] = reads.get(m.group(1), 0) + 1
        self.assertGreaterEqual(len(reads), 1)
        self.assertEqual(set(reads.values()), {1}, reads)

    def test_a_thousand_held_under_event(self):
        require_root()
        self.check_many("event", MANY_EVENT, 1000, "velloqEnabled on\nvelloqDebug 1\n")

    def test_held_under_prefork(self):
        require_root()
        self.check_many("prefork", MANY_PREFORK, 32, "velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters 32\n")


if __name__ == "__main__":
    unittest.main()
