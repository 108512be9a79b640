"""Waiting requests and the rest of the server: velloqMaxWaiters caps how
many wait at once (the others are answered at once, as a spent budget would
be), and a client that goes away ends its request's wait at once, with
nothing registered for it, while the bytes of a pipelined next request are
never read by the wait.
"""

import os
import select
import socket
import struct
import time
import unittest

from status_support import STATUS_PATH, parse_metrics, status_location
from velloq_httpd import (Httpd, HttpdTestCase, _read_until_close, decode_chunked, payload,
                          read_response, request_bytes, require_root)

DATA = payload(30000, seed=3)


def send(port, path, address, extra=b""):
    """Opens a connection and sends one GET (and any bytes after it)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(request_bytes("GET", path, {"X-Forwarded-For": address, "Connection": "close"}) + extra)
    return s


def outcomes(h):
    """The wait outcomes counted by the status handler."""
    r = h.get(STATUS_PATH + "?metrics")
    assert r.status == 200, r.status
    m = parse_metrics(r.text())
    return {k[len('velloq_requests_total{outcome="'):-2]: v for k, v in m.items()
            if k.startswith("velloq_requests_total{")}


def registrations(h):
    r = h.get("/velloq.stats")
    assert r.status == 200, r.status
    return int(r.text().split("<listener_connections>")[1].split("<")[0])


class WaiterLimit(HttpdTestCase):
    """Twelve requests ask for a file that is not there; `waiting` of them
    wait, the others are refused at once (503, asked to come back after a
    second) before it appears. The file then
    appears: every request that waited gets it, sent by the module."""

    CASES = [
        # mpm, velloqMaxWaiters (None: not set), requests that wait
        ("prefork", None, 8),      # 16 workers: half of them
        ("prefork", "3", 3),
        ("prefork", "off", 12),
        ("event", "3", 3),
        ("event", "off", 12),
    ]

    def setUp(self):
        super().setUp()
        require_root()

    def run_case(self, mpm, setting, waiting):
        directives = "velloqEnabled on\nvelloqDebug 1"
        if setting is not None:
            directives += "\nvelloqMaxWaiters %s" % setting
        h = self.httpd(mpm=mpm, directives=directives, files={"ready.ts": DATA})
        path = os.path.join(h.live, "late.ts")
        socks = [send(h.port, "/late.ts", "10.5.0.%d" % i) for i in range(12)]
        refused = 12 - waiting
        refusal = "segment wait refused, too many waiting  " + path
        self.assertTrue(h.wait_for_trace_count(refusal, refused, timeout=30),
                        "%d refusals expected, %d seen" % (refused, h.trace_count(refusal)))
        # the requests over the limit are answered now, the file still absent
        time.sleep(0.3)
        readable, _, _ = select.select(socks, [], [], 0)
        answers = [(sock, read_response(sock) if sock in readable else None) for sock in socks]
        early = [r for _, r in answers if r is not None]
        self.assertEqual(len(early), refused)
        self.assertTrue(all((r.status, r.header("Retry-After")) == (503, "1") for r in early),
                        [r.status for r in early])
        # a ready file is answered as ever
        self.assertEqual(h.get("/ready.ts", timeout=10).status, 200)

        h.write("late.ts", DATA)
        for s, r in answers:
            if r is None:
                s.settimeout(60)
                r = read_response(s)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Transfer-Encoding"), "chunked")
                self.assertEqual(r.body, DATA)
            s.close()
        self.assertEqual(h.trace_count(refusal), refused)
        self.assertEqual(h.trace_count("segment final wait over must send  " + path), waiting)

        # the places are given back: as many may wait again
        again = os.path.join(h.live, "later.ts")
        socks = [send(h.port, "/later.ts", "10.6.0.%d" % i) for i in range(waiting)]
        self.assertTrue(h.wait_for_trace_count("segment wait  " + again, waiting, timeout=30))
        h.write("later.ts", DATA)
        for s in socks:
            self.assertEqual(read_response(s).status, 200)
            s.close()
        self.assertEqual(h.trace_count("segment wait refused, too many waiting  " + again), 0)

    def test_limits(self):
        for mpm, setting, waiting in self.CASES:
            with self.subTest(mpm=mpm, setting=setting):
                self.run_case(mpm, setting, waiting)

    def test_zero_never_waits(self):
        h = self.httpd(mpm="event", directives="velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters 0\n"
                       + status_location(require="Require all granted"), files={"ready.ts": DATA})
        start = time.time()
        self.assertEqual(h.get("/absent.ts", timeout=10).status, 503)
        self.assertLess(time.time() - start, 0.9, "no sleep before the answer")
        self.assertEqual(h.trace_count("segment wait refused, too many waiting  "
                                       + os.path.join(h.live, "absent.ts")), 1)
        self.assertEqual(h.get("/ready.ts").status, 200)
        self.assertEqual(outcomes(h), {"ready": 1, "waited": 0, "deadline": 0, "refused": 1, "gone": 0})

    def test_bad_values_stop_the_configuration(self):
        for value in ("-1", "many", "10%", "on"):
            with self.subTest(value=value):
                h = Httpd(directives="velloqEnabled on\nvelloqMaxWaiters %s" % value)
                try:
                    h.prepare()
                    rc, output = h.syntax_check()
                    self.assertNotEqual(rc, 0, output)
                    self.assertIn("velloqMaxWaiters takes auto, off, or a number", output)
                finally:
                    h.cleanup()


def close_with_reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ClientGone(HttpdTestCase):
    """A client that closes its connection (FIN, RST, or a half-close with
    nothing more sent) ends the wait at its next look, well before the next
    check; nothing is registered and the file's later arrival changes
    nothing. A client that has pipelined its next request is alive: its wait
    runs on, and both answers come, in order."""

    ENDINGS = {
        "fin": lambda s: s.close(),
        "reset": close_with_reset,
        # the client says it sends no more; an HTTP client that still wants
        # its answer keeps its side open, so this counts as gone
        "half_close": lambda s: s.shutdown(socket.SHUT_WR),
    }

    def setUp(self):
        super().setUp()
        require_root()

    def test_gone(self):
        for mpm in ("event", "prefork"):
            h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\n"
                           + status_location(require="Require all granted"), files={"ready.ts": DATA})
            for name, end in self.ENDINGS.items():
                with self.subTest(mpm=mpm, ending=name):
                    before = registrations(h)
                    path = os.path.join(h.live, "gone-%s.ts" % name)
                    s = send(h.port, "/gone-%s.ts" % name, "10.7.0.1")
                    self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1, timeout=10))
                    end(s)
                    # well before the second check, a second after the first
                    self.assertTrue(h.wait_for_trace_count("segment wait client gone  " + path, 1,
                                                           timeout=0.9), h.traces()[-6:])
                    self.assertEqual(h.trace_count("segment wait  " + path), 1)
                    h.write("gone-%s.ts" % name, DATA)
                    time.sleep(1.2)
                    self.assertEqual(h.trace_count("segment wait  " + path), 1, "the wait is over")
                    self.assertEqual(registrations(h), before, "nothing registered")
                    s.close()
            self.assertEqual(h.get("/ready.ts").status, 200)
            gone = [line for line in h.access_log().splitlines() if "/gone-" in line]
            self.assertEqual(len(gone), len(self.ENDINGS))
            counted = outcomes(h)
            self.assertEqual((counted["gone"], counted["waited"], counted["ready"]), (len(self.ENDINGS), 0, 1))

    def test_pipelined_request_is_not_read(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1",
                               files={"ready.ts": DATA[:1000]})
                path = os.path.join(h.live, "pipe.ts")
                second = request_bytes("GET", "/ready.ts", {"X-Forwarded-For": "10.8.0.1"})
                s = socket.create_connection(("127.0.0.1", h.port), timeout=60)
                s.sendall(request_bytes("GET", "/pipe.ts", {"X-Forwarded-For": "10.8.0.1"}))
                self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1, timeout=10))
                # the next request arrives while the first waits, then the
                # client says it sends nothing more: the bytes ahead show it
                # is there, and they are left for httpd to read
                s.sendall(second)
                s.shutdown(socket.SHUT_WR)
                self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 3, timeout=10))
                h.write("pipe.ts", DATA)
                # both answers, then httpd closes: nothing more was asked
                data = _read_until_close(s, 0)
                s.close()
                first, second = data.split(b"\r\n\r\n", 1)[1], data.split(b"\r\n\r\n")[-2]
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:200])
                self.assertIn(b"Transfer-Encoding: chunked", data.split(b"\r\n\r\n")[0])
                self.assertEqual(decode_chunked(first), DATA)
                self.assertEqual(data.count(b"HTTP/1.1 200 "), 2)
                self.assertIn(b"Content-Length: 1000", second)
                self.assertTrue(data.endswith(b"\r\n\r\n" + DATA[:1000]))
                self.assertEqual(h.trace_count("segment wait client gone  " + path), 0)


if __name__ == "__main__":
    unittest.main()
