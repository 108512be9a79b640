"""A segment written in place as CMAF chunks, as a low-latency DASH packager
writes it, reaches its client chunk by chunk: each chunk is received while
the writer waits before its next one, over HTTP/1.1 (httpd's chunked coding
and core output filter) and over h2c (mod_http2), asked for before the file
exists or while it is being written, under the event and prefork MPMs.
The chunk sizes straddle what httpd and mod_http2 buffer (the core output
filter's 4 KiB, a stream's 64 KiB) and the module's 512000-byte reads."""

import os
import socket
import subprocess
import threading
import time
import unittest

from test_parts import fixed_httpd
from velloq_httpd import HttpdTestCase, payload, require_root

DIRECTIVES = "velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters off\nProtocols h2c http/1.1\n"
CHUNKS = [1200, 3000, 150000, 700, 70000, 2000]
# A chunk held back would come only with the next write or the close: the
# bound is far above any delivery of a chunk that leaves at its write.
RECEIVED_WITHIN = 10.0


class Receiver:
    """One client reading a body as it comes: the body bytes so far, when
    each read brought them (arrivals: the time and the length so far), and
    whether the body ended whole."""

    def __init__(self, port, name, protocol):
        self.body = bytearray()
        self.arrivals = []
        self.whole = False
        self.error = None
        self.cond = threading.Condition()
        target = self.http11 if protocol == "http/1.1" else self.h2c
        self.thread = threading.Thread(target=self.run, args=(target, port, name), daemon=True)
        self.thread.start()

    def run(self, target, port, name):
        try:
            target(port, name)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
        with self.cond:
            self.cond.notify_all()

    def add(self, data):
        now = time.time()
        with self.cond:
            self.body += data
            self.arrivals.append((now, len(self.body)))
            self.cond.notify_all()

    def http11(self, port, name):
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % name).encode())
            raw = b""
            while b"\r\n\r\n" not in raw:
                more = s.recv(65536)
                if not more:
                    raise ConnectionError("closed before the header")
                raw += more
            head, raw = raw.split(b"\r\n\r\n", 1)
            if not head.startswith(b"HTTP/1.1 200") or b"transfer-encoding: chunked" not in head.lower():
                raise AssertionError("unexpected header %r" % head)
            # chunk by chunk as the bytes come; a chunk's data counts as it arrives
            left = 0
            while True:
                if left == 0:
                    while b"\r\n" not in raw:
                        more = s.recv(65536)
                        if not more:
                            return
                        raw += more
                    line, raw = raw.split(b"\r\n", 1)
                    if line == b"":
                        continue
                    left = int(line, 16)
                    if left == 0:
                        self.whole = True
                        return
                if not raw:
                    raw = s.recv(65536)
                    if not raw:
                        return
                take = raw[:left]
                raw = raw[left:]
                left -= len(take)
                self.add(take)

    def h2c(self, port, name):
        with subprocess.Popen(["curl", "-sS", "-N", "--http2-prior-knowledge", "--max-time", "60",
                               "-o", "-", "http://127.0.0.1:%d/%s" % (port, name)],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as curl:
            while True:
                more = os.read(curl.stdout.fileno(), 65536)
                if not more:
                    break
                self.add(more)
            # curl ends with an error on a stream reset or cut short
            self.whole = curl.wait(60) == 0

    def wait_for(self, length, timeout):
        deadline = time.time() + timeout
        with self.cond:
            while len(self.body) < length and self.thread.is_alive():
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return len(self.body) >= length


class CmafChunksTest(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check(self, mpm):
        h = fixed_httpd(self, mpm, DIRECTIVES, modules=["http2"])
        for protocol in ("http/1.1", "h2c"):
            for ask in ("before", "while"):
                with self.subTest(mpm=mpm, protocol=protocol, ask=ask):
                    self.deliver(h, protocol, ask, "chunks-%s-%s.m4s" % (protocol[:2], ask))

    def deliver(self, h, protocol, ask, name):
        path = os.path.join(h.live, name)
        data = payload(sum(CHUNKS), seed=len(name))
        receiver = None
        if ask == "before":
            receiver = Receiver(h.port, name, protocol)
            self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1, timeout=60))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.fchmod(fd, 0o644)
        try:
            at = 0
            for i, size in enumerate(CHUNKS):
                os.write(fd, data[at:at + size])
                at += size
                if receiver is None:
                    receiver = Receiver(h.port, name, protocol)
                    self.assertTrue(h.wait_for_trace_count("segment being written, followed  " + path, 1,
                                                           timeout=60))
                self.assertTrue(receiver.wait_for(at, RECEIVED_WITHIN),
                                "chunk %d (%d bytes) held back: %d of %d bytes received"
                                % (i, size, len(receiver.body), at))
                # nothing more is written meanwhile: the next chunk cannot
                # be what pushes this one out
                time.sleep(0.3)
                self.assertEqual(len(receiver.body), at)
        finally:
            os.close(fd)
        receiver.thread.join(60)
        self.assertIsNone(receiver.error)
        self.assertTrue(receiver.whole)
        self.assertEqual(bytes(receiver.body), data)

    def test_event(self):
        self.check("event")

    def test_prefork(self):
        self.check("prefork")


if __name__ == "__main__":
    unittest.main()
