"""Waits at the scale of a live audience, through real httpd:

- Debian's own mpm_event.conf, unchanged: 300 clients wait at once for a
  segment that appears 2 s later, over HTTP/1.1 and over h2c, and every one
  gets it whole; none is answered 404.
- A wait the module will not hold is answered 503 with Retry-After, which
  caches do not keep and players ask again after; a wait that runs out
  (velloqWaitTimeout) is still left to httpd, which answers 404.
- HTTP/2: a connection's waiting streams never hold up its other streams.
- Connections the module keeps after a wait without a thread show in
  mod_status as httpd's own do, and a graceful restart closes the idle ones
  at once.
- Path info after a file (httpd's 404) waits for nothing and counts nobody.
"""

import json
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from status_support import STATUS_PATH, parse_metrics, status_location
from velloq_httpd import (H2_SIZED, STOCK_EVENT, Background, HttpdTestCase, h2_get_all, payload, read_response,
                          request_bytes, require_root, socket_count)

STOCK = STOCK_EVENT
SEGMENT = payload(200000, seed=5)
READY = payload(5000, seed=6)


def rename_into_place(h, name, data):
    tmp = os.path.join(h.live, "." + name + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, os.path.join(h.live, name))


def timed_get(h, path):
    """(status, seconds) of one request on a fresh HTTP/1.1 connection."""
    start = time.time()
    r = h.get(path, timeout=60)
    return r.status, time.time() - start


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("not within %ss: %s" % (timeout, what))


def nghttp_timings(uris, timeout=60):
    """Every URI asked as a stream of one h2c connection (nghttp), all at once;
    returns {path: (status, seconds from the request to the response's end)}."""
    p = subprocess.run(["nghttp", "-ns", "-t", str(timeout)] + uris, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout + 30)
    out = {}
    for line in p.stdout.decode().splitlines():
        m = re.match(r"\s*\d+\s+\+(\S+)\s+\+(\S+)\s+(\S+)\s+(\d+)\s+\S+\s+(\S+)$", line)
        if m:
            out[m.group(5)] = (int(m.group(4)), seconds(m.group(3)))
    return out


def seconds(text):
    for unit, scale in (("us", 1e-6), ("ms", 1e-3), ("s", 1.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    raise ValueError(text)


class RawH2:
    """A bare h2c client on one connection, for what nghttp and curl do not
    do: resetting one stream of a connection and keeping the rest. Requests
    carry literal headers (no HPACK state); of each answer it keeps when it
    ended, its DATA bytes and whether its status was 200 (the one-byte
    indexed :status 200)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.port = port
        # a window far larger than any answer here, for the connection and each stream
        self.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.frame(4, 0, 0, struct.pack(">HI", 4, 0x7fffffff))
        self.frame(8, 0, 0, struct.pack(">I", 0x7fffffff - 65535))
        self.reader = threading.Thread(target=self.read_frames, daemon=True)
        self.reader.start()

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def frame(self, kind, flags, stream, payload):
        self.send(struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload)

    def get(self, path):
        def literal(name, value):
            return bytes([0, len(name)]) + name + bytes([len(value)]) + value
        block = (literal(b":method", b"GET") + literal(b":scheme", b"http") + literal(b":path", path.encode())
                 + literal(b":authority", b"127.0.0.1:%d" % self.port))
        stream = self.next_id
        self.next_id += 2
        self.streams[stream] = {"asked": time.time(), "ok": None, "bytes": 0, "ended": None}
        self.frame(1, 0x5, stream, block)   # END_STREAM | END_HEADERS
        return stream

    def reset(self, stream):
        self.frame(3, 0, stream, struct.pack(">I", 8))   # CANCEL

    def read_frames(self):
        data = b""
        try:
            while True:
                while len(data) < 9 or len(data) < 9 + int.from_bytes(data[:3], "big"):
                    more = self.sock.recv(65536)
                    if not more:
                        return
                    data += more
                length = int.from_bytes(data[:3], "big")
                kind, flags = data[3], data[4]
                stream = int.from_bytes(data[5:9], "big") & 0x7fffffff
                payload, data = data[9:9 + length], data[9 + length:]
                if kind == 4 and not flags & 1:
                    self.frame(4, 1, 0, b"")   # SETTINGS ACK
                state = self.streams.get(stream)
                if state is None:
                    continue
                if kind == 1:
                    state["ok"] = payload[:1] == b"\x88"
                elif kind == 0:
                    state["bytes"] += len(payload)
                if kind in (0, 1) and flags & 1:
                    state["ended"] = time.time()
        except OSError:
            return

    def wait_ended(self, stream, timeout=60):
        wait_for(lambda: self.streams[stream]["ended"] is not None, timeout, "stream %d answered" % stream)
        return self.streams[stream]

    def close(self):
        self.sock.close()


class StockSettings(HttpdTestCase):
    """300 clients at once, Debian's event settings."""

    CLIENTS = 300

    def setUp(self):
        super().setUp()
        require_root()

    def test_http1_clients_all_wait_and_get_the_file(self):
        h = self.httpd(mpm="event", mpm_settings=STOCK, directives="velloqEnabled on\nvelloqDebug 1",
                       files={"ready.ts": READY})
        socks = []
        for i in range(self.CLIENTS):
            s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
            s.sendall(request_bytes("GET", "/next.ts", {"X-Forwarded-For": "10.9.%d.%d" % (i // 250, i % 250 + 1),
                                                         "Connection": "close"}))
            socks.append(s)
        started = time.time()
        time.sleep(1)
        # a ready file while they wait; the MPM may be starting processes
        # for them, which holds new connections for up to its maintenance
        # interval
        t = time.time()
        ready = h.get("/ready.ts", timeout=30)
        ready_took = time.time() - t
        self.assertEqual((ready.status, ready.body), (200, READY))
        time.sleep(max(0.0, started + 2 - time.time()))
        rename_into_place(h, "next.ts", SEGMENT)
        answers = []
        for s in socks:
            answers.append(read_response(s))
            s.close()
        statuses = {}
        for a in answers:
            statuses[a.status] = statuses.get(a.status, 0) + 1
        self.assertEqual(statuses, {200: self.CLIENTS})
        self.assertTrue(all(a.body == SEGMENT for a in answers), "every body whole")
        self.assertEqual(h.error_log().count("segment wait refused, too many waiting"), 0)
        print("\nstock event, %d HTTP/1.1 waits: all served in %.1f s; a ready file meanwhile in %.3f s"
              % (self.CLIENTS, time.time() - started, ready_took))

    def test_h2c_clients_all_get_the_file(self):
        """A wait over HTTP/2 holds one of mod_http2's workers and, for as
        long as a stream of its connection runs, an MPM thread for the
        connection: Debian's settings have 150 threads in all, so 300 h2c
        clients cannot all wait at once there. The waits the server can
        hold without starving the rest are held; the others are refused
        with 503 and a Retry-After that says when the segment is due (the
        playlist beside it changed as the burst began, 2 s pace), and asked
        again after it, as players and caches do: each is then served at
        once. With the threads docs/sizing.md gives for them, all 300 wait
        and none is refused. Every client gets the file whole, none sees a
        404, and a ready file asked meanwhile is answered. Under this load
        the MPM closes some h2c connections it holds kept alive while their
        last bytes are still on the way (all its threads busy), and the
        client's unread window updates turn the close into a reset: plain
        httpd does it as often with the file there from the start. Such a
        client asks again at once."""
        playlist = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\nprev.ts\n"
        for name, settings in (("stock", STOCK), ("sized", STOCK + H2_SIZED)):
            with self.subTest(settings=name):
                h = self.httpd(mpm="event", mpm_settings=settings, modules=["http2"],
                               directives="velloqEnabled on\nProtocols h2c http/1.1",
                               files={"ready.ts": READY, "stream.m3u8": playlist})
                out_dir = tempfile.mkdtemp(prefix="velloq-h2-")
                self.addCleanup(shutil.rmtree, out_dir, True)
                pending = list(range(self.CLIENTS))
                got = {}
                refused_before = set()
                refusals = resets = 0
                # the encoder's last segment went into the list now; the next is due 2 s later
                os.utime(os.path.join(h.live, "stream.m3u8"))
                due = os.stat(os.path.join(h.live, "stream.m3u8")).st_mtime + 2
                started = time.time()
                writer = Background(lambda: (time.sleep(max(0.0, due - time.time())),
                                             rename_into_place(h, "next.ts", SEGMENT)))
                ready = Background(lambda: (time.sleep(1), timed_get(h, "/ready.ts"))[1])
                for round_ in range(10):
                    if not pending:
                        break
                    asked = time.time()
                    answers = h2_get_all(h.port, ["/next.ts"] * len(pending), out_dir)
                    retry = []
                    come_back = 0
                    for i, client in enumerate(pending):
                        status, retry_after, body = answers.get(i, (0, "", b""))
                        if status == 503:
                            self.assertNotIn(client, refused_before, "served at its first try after Retry-After")
                            self.assertIn(retry_after, ("1", "2"))
                            come_back = max(come_back, int(retry_after))
                            refused_before.add(client)
                            refusals += 1
                            retry.append(client)
                        elif status == 200 and body != SEGMENT:
                            resets += 1
                            retry.append(client)
                        else:
                            got[client] = (status, body)
                    pending = retry
                    if pending:
                        time.sleep(max(0.0, asked + come_back - time.time()))
                writer.result()
                ready_status, ready_took = ready.result()
                self.assertEqual(pending, [])
                self.assertEqual(sorted(s for s, _ in got.values()), [200] * self.CLIENTS)
                broken = {c: len(b) for c, (_, b) in got.items() if b != SEGMENT}
                self.assertEqual(broken, {}, "every body whole")
                self.assertNotIn('" 404 ', h.access_log())
                self.assertEqual(ready_status, 200)
                self.assertLess(ready_took, 10, "a ready file is answered during the waits")
                if name == "sized":
                    self.assertEqual(refusals, 0, "every wait held")
                print("\n%s event, %d h2c clients: all served in %.1f s, %d refusals and %d resets asked again, "
                      "a ready file meanwhile in %.3f s"
                      % (name, self.CLIENTS, time.time() - started, refusals, resets, ready_took))
                h.stop()


class Refusals(HttpdTestCase):
    """A refusal is a 503 with Retry-After, over HTTP/1.1 and HTTP/2; a wait
    that runs out is answered by httpd (404), after velloqWaitTimeout."""

    def setUp(self):
        super().setUp()
        require_root()

    def test_refusal_and_deadline(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h2 = mpm == "event"   # mod_http2 does not run under prefork
                h = self.httpd(mpm=mpm, modules=["http2"] if h2 else [], files={"ready.ts": READY},
                               directives="velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters 0\n"
                               + ("Protocols h2c http/1.1\n" if h2 else ""))
                r = h.get("/absent.ts", timeout=10)
                self.assertEqual((r.status, r.header("Retry-After")), (503, "1"))
                if h2:
                    p = subprocess.run(["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null",
                                        "-w", "%{http_version} %{http_code} %header{retry-after}",
                                        h.url("/absent.ts")], stdout=subprocess.PIPE, timeout=30)
                    self.assertEqual(p.stdout.decode(), "2 503 1")
                # a ready file is no wait, whatever the limit
                self.assertEqual(h.get("/ready.ts").status, 200)

    def test_retry_after_follows_the_stream(self):
        """Retry-After says when the stream's next file is due, as the newest
        playlist beside the file tells: the playlist's last change plus its
        target duration (its part target on a low-latency stream), from 1 to
        4 seconds and never past velloqWaitTimeout; 1 where nothing tells."""
        hls = lambda target, extra="": ("#EXTM3U\n#EXT-X-TARGETDURATION:%d\n%s#EXT-X-MEDIA-SEQUENCE:1\n"
                                        "#EXTINF:%d.0,\nseg1.ts\n" % (target, extra, target)).encode()
        files = {"plain/x.ts": READY, "hls/stream.m3u8": hls(3), "old/stream.m3u8": hls(2),
                 "long/stream.m3u8": hls(10), "ll/ll.m3u8": hls(4, "#EXT-X-PART-INF:PART-TARGET=0.5\n"),
                 "two/a.m3u8": hls(3), "two/b.m3u8": hls(2), "linked/real.txt": hls(3)}
        cases = [("plain", {"1"}), ("hls", {"2", "3"}), ("old", {"1"}), ("long", {"4"}), ("ll", {"1"}),
                 ("two", {"2", "3"}), ("linked", {"1"})]
        for timeout, capped in (("", "4"), ("velloqWaitTimeout 3\n", "3")):
            h = self.httpd(mpm="event", files=files,
                           directives="velloqEnabled on\nvelloqMaxWaiters 0\n" + timeout)
            past = time.time() - 60
            os.utime(os.path.join(h.live, "old/stream.m3u8"), (past, past))
            os.utime(os.path.join(h.live, "two/b.m3u8"), (past, past))
            os.symlink("real.txt", os.path.join(h.live, "linked/stream.m3u8"))
            for directory, expected in cases:
                if directory == "long":
                    expected = {capped}
                if directory in ("hls", "two"):
                    # the newest playlist, changed just now
                    os.utime(os.path.join(h.live, directory, "stream.m3u8" if directory == "hls" else "a.m3u8"))
                with self.subTest(directory=directory, timeout=timeout):
                    r = h.get("/%s/next.ts" % directory, timeout=10)
                    self.assertEqual(r.status, 503)
                    self.assertIn(r.header("Retry-After"), expected)

    def test_retry_after_follows_a_playlist_that_changes(self):
        """Refusals in a row answer from what the process found of the
        directory a moment before; a playlist that changes since is read
        again, in place or replaced."""
        hls = lambda target: ("#EXTM3U\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:1\n"
                              "#EXTINF:%d.0,\nseg1.ts\n" % (target, target)).encode()
        h = self.httpd(mpm="event", files={"s/stream.m3u8": hls(10)},
                       directives="velloqEnabled on\nvelloqMaxWaiters 0\n")
        path = os.path.join(h.live, "s/stream.m3u8")
        retry_after = lambda: h.get("/s/next.ts", timeout=10).header("Retry-After")
        os.utime(path)
        self.assertEqual([retry_after() for _ in range(20)], ["4"] * 20)
        for change in ("replaced", "in place"):
            with self.subTest(change=change):
                if change == "replaced":
                    h.write("s/stream.m3u8", b"#EXTM3U\n#EXT-X-TARGETDURATION:x\n")
                    expected = "1"
                else:
                    with open(path, "wb") as f:
                        f.write(hls(10))
                    expected = "4"
                deadline = time.time() + 10
                seen = retry_after()
                while seen != expected and time.time() < deadline:
                    time.sleep(0.05)
                    seen = retry_after()
                self.assertEqual(seen, expected)

    def test_wait_timeout(self):
        cases = [("event", "velloqSuspend On"), ("event", "velloqSuspend Off"), ("prefork", "")]
        for mpm, extra in cases:
            with self.subTest(mpm=mpm, extra=extra):
                h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\nvelloqWaitTimeout 3\n" + extra)
                start = time.time()
                r = h.get("/never.ts", timeout=30)
                took = time.time() - start
                self.assertEqual(r.status, 404)
                self.assertGreater(took, 2.8)
                self.assertLess(took, 4.5)
                path = os.path.join(h.live, "never.ts")
                self.assertEqual(h.trace_count("segment wait  " + path), 4, "the first check and three more")
                self.assertEqual(h.trace_count("segment wait retries exceded  " + path), 1)
                # a file that comes within the time is sent as ever
                late = Background(h.get, "/late.ts", timeout=30)
                self.assertTrue(h.wait_for_trace_count("segment wait  " + os.path.join(h.live, "late.ts"), 2))
                h.write("late.ts", READY)
                r = late.result()
                self.assertEqual((r.status, r.body), (200, READY))

    def test_wait_timeout_zero_and_bad_values(self):
        h = self.httpd(mpm="event", directives="velloqEnabled on\nvelloqWaitTimeout 0")
        start = time.time()
        self.assertEqual(h.get("/never.ts", timeout=10).status, 404)
        self.assertLess(time.time() - start, 0.9, "no wait at all")
        from velloq_httpd import Httpd
        for value in ("-1", "soon", "86401", "3s"):
            with self.subTest(value=value):
                bad = Httpd(directives="velloqEnabled on\nvelloqWaitTimeout %s" % value)
                try:
                    rc, output = bad.syntax_check()
                    self.assertNotEqual(rc, 0, output)
                    self.assertIn("velloqWaitTimeout takes a number of seconds", output)
                finally:
                    bad.cleanup()


class Http2Streams(HttpdTestCase):
    """Waiting streams of one h2c connection never hold up its other streams:
    two of them wait at once (a low-latency HLS player's blocking playlist
    reload and its preload-hinted part), the connection's further waits are
    refused at once, and a ready file asked beside them is answered as on a
    fresh connection."""

    def setUp(self):
        super().setUp()
        require_root()

    def waiting_names(self, h, prefix, asked, count):
        """Once each of `asked` files with this prefix has been checked, the
        names of those that wait (not refused), when there are `count`."""
        waiting = os.path.join(h.live, prefix)

        def names(trace):
            found = set()
            for line in h.error_log().splitlines():
                if trace + waiting in line:
                    found.add(os.path.basename(waiting + line.split(trace + waiting)[1]))
            return found

        def settled():
            checked = names("segment wait  ")
            return len(checked) == asked and len(checked - names("segment wait refused, too many waiting  ")) == count

        wait_for(settled, 10, "%d of %d streams wait" % (count, asked))
        return sorted(names("segment wait  ") - names("segment wait refused, too many waiting  "))

    def test_waiting_streams_leave_the_others_alone(self):
        h = self.httpd(mpm="event", modules=["http2"], files={"ready.ts": READY},
                       directives="velloqEnabled on\nvelloqDebug 1\nProtocols h2c http/1.1\n")
        fresh = nghttp_timings([h.url("/ready.ts")])["/ready.ts"]
        uris = [h.url("/w%d.ts" % i) for i in range(100)] + [h.url("/ready.ts")]
        run = Background(nghttp_timings, uris)
        names = self.waiting_names(h, "w", 100, 2)
        time.sleep(1)
        self.assertEqual(self.waiting_names(h, "w", 100, 2), names, "the same two still wait")
        for name in names:
            rename_into_place(h, name, SEGMENT)
        timings = run.result()
        self.assertEqual(timings["/ready.ts"][0], 200)
        # answered with the rest of the connection's first burst, not behind
        # the waits (which last over a second here)
        self.assertLess(timings["/ready.ts"][1], 0.5, (timings["/ready.ts"], fresh))
        statuses = [timings["/w%d.ts" % i][0] for i in range(100)]
        self.assertEqual((statuses.count(200), statuses.count(503)), (2, 98))
        self.assertEqual([timings["/" + name][0] for name in names], [200, 200])
        print("\nready file beside 100 waiting streams: %.2f ms (fresh connection %.2f ms)"
              % (timings["/ready.ts"][1] * 1000, fresh[1] * 1000))

    def test_low_latency_player_on_one_connection(self):
        """A low-latency HLS player's blocking playlist reload and the part
        its preload hint names, both held on one connection, and a ready
        segment beside them answered at once."""
        from test_blocking_reload import playlist
        h = self.httpd(mpm="event", modules=["http2"], files={"ready.ts": READY, "ll.m3u8": playlist(1, [4], 2)},
                       directives="velloqEnabled on\nvelloqDebug 1\nProtocols h2c http/1.1\n")
        part = "ll00002p2.m4s"
        self.assertIn(part.encode(), playlist(1, [4], 2), "the preload hint names it")
        uris = [h.url("/ll.m3u8?_HLS_msn=2&_HLS_part=2"), h.url("/" + part), h.url("/ready.ts")]
        run = Background(nghttp_timings, uris)
        self.assertTrue(h.wait_for_trace_count("playlist reload held " + os.path.join(h.live, "ll.m3u8"), 1,
                                               timeout=20))
        self.assertEqual(self.waiting_names(h, "ll0", 1, 1), [part])
        time.sleep(1)
        # as a packager does: the part, then the playlist that lists it
        rename_into_place(h, part, SEGMENT)
        rename_into_place(h, "ll.m3u8", playlist(1, [4], 3))
        timings = run.result()
        self.assertEqual({p: t[0] for p, t in timings.items()},
                         {"/ll.m3u8?_HLS_msn=2&_HLS_part=2": 200, "/" + part: 200, "/ready.ts": 200})
        self.assertGreater(timings["/" + part][1], 1.0, "the part waited")
        self.assertGreater(timings["/ll.m3u8?_HLS_msn=2&_HLS_part=2"][1], 1.0, "the reload was held")
        self.assertLess(timings["/ready.ts"][1], 0.5, "the ready segment did not queue behind them")
        self.assertEqual(h.trace_count("refused, too many waiting"), 0)


    def test_after_its_client_resets_waits_a_connection_waits_one_stream(self):
        """Two waiting streams reset by the client bring mod_http2's limit on
        the connection's running streams to 2: the connection then waits one
        stream at a time, so that a ready file asked beside it still runs,
        until one of its waits is answered again."""
        h = self.httpd(mpm="event", modules=["http2"], files={"ready.ts": READY},
                       directives="velloqEnabled on\nvelloqDebug 1\nProtocols h2c http/1.1\n")
        c = RawH2(h.port)
        self.addCleanup(c.close)
        gone = "segment wait client gone  " + h.live + "/"
        for name in ("r1.ts", "r2.ts"):
            stream = c.get("/" + name)
            self.assertTrue(h.wait_for_trace_count("segment wait  " + os.path.join(h.live, name), 1, timeout=20))
            time.sleep(0.2)
            c.reset(stream)
            self.assertTrue(h.wait_for_trace_count(gone + name, 1, timeout=20), "the wait saw the reset")
        first, second, ready = c.get("/w1.ts"), c.get("/w2.ts"), c.get("/ready.ts")
        answered = c.wait_ended(ready, timeout=30)
        self.assertEqual((answered["ok"], answered["bytes"]), (True, len(READY)))
        self.assertLess(answered["ended"] - answered["asked"], 0.5, "the ready file did not queue behind waits")
        # one of the two waits, the other is refused at once
        wait_for(lambda: any(c.streams[s]["ended"] for s in (first, second)), 10, "a wait refused")
        refused = first if c.streams[first]["ended"] else second
        waiting, name = (second, "w2.ts") if refused == first else (first, "w1.ts")
        self.assertFalse(c.streams[refused]["ok"])
        self.assertIsNone(c.streams[waiting]["ended"])
        # mod_http2 counts an answer only 100 ms after its limit last changed
        time.sleep(0.2)
        rename_into_place(h, name, SEGMENT)
        self.assertEqual(c.wait_ended(waiting)["bytes"], len(SEGMENT))
        # an answered wait gives the connection its second place back
        again = [c.get("/w3.ts"), c.get("/w4.ts")]
        self.assertTrue(h.wait_for_trace_count("segment wait  " + os.path.join(h.live, "w4.ts"), 1, timeout=20))
        rename_into_place(h, "w3.ts", READY)
        rename_into_place(h, "w4.ts", READY)
        self.assertEqual([c.wait_ended(s)["ok"] for s in again], [True, True])


class Http2Workers(HttpdTestCase):
    """mod_http2 runs every stream of a process on one of its H2MaxWorkers
    workers, and a waiting stream holds its worker: the process's waiting
    streams are refused once they would hold more than three quarters of
    them, whatever room the MPM's threads leave."""

    def setUp(self):
        super().setUp()
        require_root()

    def test_waits_leave_a_quarter_of_the_workers(self):
        one_process = ("StartServers 1\nServerLimit 1\nThreadsPerChild 32\nMaxRequestWorkers 32\n"
                       "MinSpareThreads 1\nMaxSpareThreads 32\n")
        h = self.httpd(mpm="event", mpm_settings=one_process, modules=["http2"], files={"ready.ts": READY},
                       log_level="info", directives="velloqEnabled on\nvelloqDebug 1\nProtocols h2c http/1.1\n"
                       "H2MinWorkers 24\nH2MaxWorkers 24\nvelloqMaxWaiters 28\n")
        self.assertIn("at most 18 HTTP/2 streams wait at once in one process", h.error_log())
        out_dir = tempfile.mkdtemp(prefix="velloq-h2w-")
        self.addCleanup(shutil.rmtree, out_dir, True)
        run = Background(h2_get_all, h.port, ["/late.ts"] * 26, out_dir)
        path = os.path.join(h.live, "late.ts")
        self.assertTrue(h.wait_for_trace_count("segment wait refused, too many waiting  " + path, 8, timeout=60),
                        "%d refused" % h.trace_count("segment wait refused, too many waiting  " + path))
        # the process's threads still serve
        r = h.get("/ready.ts", timeout=10)
        self.assertEqual((r.status, r.body), (200, READY))
        rename_into_place(h, "late.ts", SEGMENT)
        answers = run.result()
        self.assertEqual(sorted(status for status, _, _ in answers.values()), [200] * 18 + [503] * 8,
                         "%d refused" % h.trace_count("segment wait refused, too many waiting  " + path))
        self.assertTrue(all(body == SEGMENT for status, _, body in answers.values() if status == 200))
        self.assertEqual({after for status, after, _ in answers.values() if status == 503}, {"1"})


# Two processes of 32 threads, room for far more waiting connections than
# threads, and for a new generation beside the old one.
THREAD_FREE = """
StartServers 2
ServerLimit 4
ThreadsPerChild 32
MaxRequestWorkers 64
MinSpareThreads 64
MaxSpareThreads 64
AsyncRequestWorkerFactor 20
ListenBacklog 1024
"""
SERVER_STATUS = """
<Location /server-status>
    SetHandler server-status
</Location>
"""


def kept_connection(h, name, data):
    """A connection whose request waited without a thread, answered: from
    here the module keeps it."""
    s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
    s.sendall(request_bytes("GET", "/" + name, {}))
    return s


def server_status(h):
    return h.get("/server-status?auto").text()


class KeptConnections(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def test_requests_on_a_kept_connection_show_in_mod_status(self):
        h = self.httpd(mpm="event", mpm_settings=THREAD_FREE, modules=["status"], extra=SERVER_STATUS,
                       directives="velloqEnabled on\nvelloqDebug 1\nKeepAliveTimeout 20",
                       files={"ready.ts": READY})
        accesses = lambda: int(re.search(r"^Total Accesses: (\d+)", server_status(h), re.M).group(1))
        s = kept_connection(h, "kept.ts", SEGMENT)
        self.assertTrue(h.wait_for_trace_count("segment stat failure  " + os.path.join(h.live, "kept.ts"), 1))
        rename_into_place(h, "kept.ts", SEGMENT)
        self.assertEqual(read_response(s).body, SEGMENT)
        # The first request is counted as it is logged, which may come after
        # its body has reached the client: the count to start from is one
        # that the next status request finds grown by that status request
        # alone.
        before = accesses()
        for _ in range(100):
            after = accesses()
            if after - before == 1:
                break
            before = after
            time.sleep(0.05)
        before = after
        for _ in range(49):
            s.sendall(request_bytes("GET", "/ready.ts", {}))
            self.assertEqual(read_response(s).body, READY)
        # the 50th shows in the worker's row while it is served: a wait, seen
        # from the status page's own connection
        s.sendall(request_bytes("GET", "/row.ts", {}))
        self.assertTrue(h.wait_for_trace_count("segment stat failure  " + os.path.join(h.live, "row.ts"), 1))
        rename_into_place(h, "row.ts", READY)
        self.assertEqual(read_response(s).body, READY)
        # and the first status request, counted once it was logged, after
        # its own page was made
        self.assertEqual(accesses() - before, 50 + 1)
        self.assertEqual(h.access_log().count('"GET /ready.ts HTTP/1.1" 200 5000'), 49)
        s.sendall(request_bytes("GET", "/server-status", {}))
        page = read_response(s).text()
        self.assertRegex(page, re.compile(r"<b>W</b>\s*</td>(?:(?!</tr>).)*GET /server-status HTTP/1\.1", re.S),
                         "the worker serving it shows it")
        durations = [int(d) for d in re.findall(r"<td>(\d+)</td><td>[\d.]+</td><td>[\d.]+</td><td>[\d.]+\n", page)]
        self.assertTrue(durations and max(durations) < 60000, durations)
        s.close()

    def test_graceful_restart_closes_idle_kept_connections_at_once(self):
        for signame, stop in (("graceful restart", False), ("graceful stop", True)):
            with self.subTest(signal=signame):
                h = self.httpd(mpm="event", mpm_settings=THREAD_FREE,
                               directives="velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters off\n"
                               "KeepAliveTimeout 60", files={"ready.ts": READY})
                socks = [kept_connection(h, "idle.ts", SEGMENT) for _ in range(200 if not stop else 50)]
                self.assertTrue(h.wait_for_trace_count("segment stat failure  " + os.path.join(h.live, "idle.ts"),
                                                       len(socks), timeout=30))
                rename_into_place(h, "idle.ts", SEGMENT)
                for s in socks:
                    self.assertEqual(read_response(s).body, SEGMENT)
                # beside them, an idle kept-alive connection of httpd's own
                control = socket.create_connection(("127.0.0.1", h.port), timeout=60)
                control.sendall(request_bytes("GET", "/ready.ts", {}))
                self.assertEqual(read_response(control).body, READY)
                old = h.workers()
                sel = selectors.DefaultSelector()
                for s in socks + [control]:
                    s.setblocking(False)
                    sel.register(s, selectors.EVENT_READ)
                signalled = time.time()
                closed_at = {}
                if stop:
                    os.kill(h.proc.pid, signal.SIGWINCH)
                else:
                    os.kill(h.proc.pid, signal.SIGUSR1)
                closed = set()
                served = []
                deadline = signalled + 10
                while len(closed) < len(socks) + 1 and time.time() < deadline:
                    for key, _ in sel.select(timeout=0.1):
                        try:
                            data = key.fileobj.recv(4096)
                        except OSError:
                            data = b""
                        if not data:
                            closed.add(key.fileobj)
                            closed_at[key.fileobj] = time.time()
                            sel.unregister(key.fileobj)
                    if not stop and len(served) < 5:
                        try:
                            served.append(h.get("/ready.ts", timeout=5).status)
                        except OSError as e:
                            served.append(repr(e))
                sel.close()
                for s in socks + [control]:
                    s.close()
                self.assertEqual(len(closed), len(socks) + 1, "every idle kept connection closed")
                took = max(closed_at[s] for s in socks) - signalled
                httpd_took = closed_at[control] - signalled
                # as soon as httpd closes its own (a restart first reads the
                # configuration again), not at the keep-alive timeout
                self.assertLess(took, max(2.0, httpd_took + 0.5), (took, httpd_took))
                if stop:
                    h.proc.wait(timeout=10)
                    self.assertEqual(h.proc.returncode, 0)
                else:
                    self.assertEqual(served, [200] * len(served))
                    self.assertTrue(served)
                    h.wait_exited(old, timeout=10)
                    self.assertEqual(h.get("/ready.ts").status, 200)
                print("\n%s: %d idle kept connections closed in %.2f s (httpd's own in %.2f s)"
                      % (signame, len(socks), took, httpd_took))


class PathInfo(HttpdTestCase):
    """httpd answers 404 to path info after a file: such requests wait for
    nothing, register nobody and name no stream. With AcceptPathInfo On
    httpd serves the file, and the request counts as any other."""

    def setUp(self):
        super().setUp()
        require_root()

    def listeners(self, h):
        data = json.loads(h.get(STATUS_PATH + "?json").body)
        return data["listeners"], {s["stream"]: s["listeners"] for s in data["streams"]}

    def test_path_info_counts_nobody(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, modules=["authz_host"], files={"live/have.ts": READY},
                               directives="velloqEnabled on\nvelloqDebug 1\n" + status_location())
                for i in range(64):
                    start = time.time()
                    r = h.get("/live/have.ts/anything/x%d.ts" % i, headers={"X-Forwarded-For": "10.3.0.%d" % i})
                    self.assertEqual(r.status, 404)
                    self.assertLess(time.time() - start, 0.9, "no wait")
                # nor a file that is not there yet, with path info after it
                self.assertEqual(h.get("/live/late.ts/x.ts", timeout=10).status, 404)
                self.assertEqual(self.listeners(h), (0, {}))
                self.assertEqual(h.get("/live/have.ts", headers={"X-Forwarded-For": "10.3.1.1"}).status, 200)
                self.assertEqual(self.listeners(h), (1, {"/live/": 1}))
                self.assertEqual(h.trace_count("segment wait  " + os.path.join(h.live, "live/late.ts")), 0)

    def test_accepted_path_info_is_served_and_counted(self):
        h = self.httpd(mpm="event", modules=["authz_host"], files={"live/have.ts": READY},
                       live_directives="AcceptPathInfo On",
                       directives="velloqEnabled on\n" + status_location())
        r = h.get("/live/have.ts/x.ts", headers={"X-Forwarded-For": "10.3.2.1"})
        self.assertEqual((r.status, r.body), (200, READY))
        self.assertEqual(self.listeners(h), (1, {"/live/": 1}))


if __name__ == "__main__":
    unittest.main()
