"""A process that starts while a file is being written in place knows of its
writer from the processes that ran before: every process after a graceful
restart (event and prefork), and under prefork a process spawned in place of
one that ended (MaxConnectionsPerChild 1). Its writer writes every 300 ms and
is between two writes when the new processes take their requests, so that
none of them has seen a write of its own: each request gets the file
followed to its writer's close (chunked, the final bytes), never the part
written so far with a Content-Length. A complete file renamed into place just
before is sent at once, with its length, as before."""

import os
import socket
import threading
import time
import unittest

from velloq_httpd import HttpdTestCase, decode_chunked, payload, require_root

SETTLE_MS = 4000
DIRECTIVES = "velloqEnabled on\nvelloqSettle %d\n" % SETTLE_MS
PIECE = 6000
PIECES = 12
PAUSE = 0.3

PREFORK_NEW_PROCESSES = """
StartServers 3
MinSpareServers 3
MaxSpareServers 6
ServerLimit 16
MaxRequestWorkers 16
MaxConnectionsPerChild 1
"""


class InPlaceWriter:
    """Appends PIECE bytes every PAUSE seconds to a file it keeps open. It
    writes the first pieces at once; hold() stops it after its next write,
    go() lets it write the rest and close."""

    def __init__(self, path):
        self.path = path
        self.data = payload(PIECE * PIECES, seed=23)
        self.written = 0
        self.held = threading.Event()
        self.resume = threading.Event()
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.fchmod(self.fd, 0o644)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _piece(self):
        os.write(self.fd, self.data[self.written:self.written + PIECE])
        self.written += PIECE

    def _run(self):
        for _ in range(3):
            self._piece()
            time.sleep(PAUSE)
        self.held.set()
        self.resume.wait(120)
        while self.written < len(self.data):
            time.sleep(PAUSE)
            self._piece()
        os.close(self.fd)

    def start(self):
        self.thread.start()
        self.held.wait(60)

    def finish(self):
        self.resume.set()
        self.thread.join(120)


class Client:
    """One GET on a connection of its own: the head is read first, the rest
    once the writer has finished."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed before the head: %r" % self.buffer)
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            self.headers[name.strip().lower()] = value.strip()

    def body(self):
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buffer += chunk
        self.sock.close()
        if self.headers.get("transfer-encoding") == "chunked":
            return decode_chunked(self.buffer)
        return self.buffer


CASES = [
    ("event_graceful_restart", "event", None, "graceful"),
    ("prefork_graceful_restart", "prefork", None, "graceful"),
    ("prefork_spawned_process", "prefork", PREFORK_NEW_PROCESSES, "spawn"),
]


class KnownWriters(HttpdTestCase):

    def setUp(self):
        require_root()
        super().setUp()

    def served_by(self, h, path):
        pids = []
        for line in h.access_log().splitlines():
            if ('"GET %s ' % path) in line:
                pids.append(int(line.rsplit("pid=", 1)[1]))
        return pids

    def renew_processes(self, h, how):
        """Makes every process that serves from now on one started after the
        writer's last write; returns the processes that ran before."""
        old = h.workers()
        if how == "graceful":
            h.graceful(wait_old=True)
            return old
        # Each process serves one connection and ends; the parent starts
        # others in their place.
        deadline = time.time() + 60
        while h.workers() & old:
            self.assertLess(time.time(), deadline, "the first processes did not end")
            try:
                h.get("/ready.txt", timeout=10)
            except OSError:
                pass
        return old

    def test_new_processes_follow_a_file_being_written(self):
        for name, mpm, settings, how in CASES:
            with self.subTest(name):
                h = self.httpd(mpm=mpm, directives=DIRECTIVES, mpm_settings=settings)
                h.write("ready.txt", b"ready\n")
                writer = InPlaceWriter(os.path.join(h.live, "growing.m4s"))
                self.addCleanup(writer.resume.set)
                writer.start()
                # A complete file renamed into place as the processes change.
                whole = payload(50000, seed=5)
                h.write("whole.m4s", whole)
                old = self.renew_processes(h, how)
                clients = [Client(h.port, "/growing.m4s") for _ in range(3)]
                complete = Client(h.port, "/whole.m4s")
                self.assertEqual(complete.status, 200)
                self.assertEqual(complete.headers.get("content-length"), str(len(whole)))
                self.assertEqual(complete.body(), whole)
                for c in clients:
                    self.assertEqual(c.status, 200)
                    self.assertNotIn("content-length", c.headers)
                    self.assertEqual(c.headers.get("transfer-encoding"), "chunked")
                writer.finish()
                for c in clients:
                    self.assertEqual(c.body(), writer.data)
                # The requests went to processes started after the last write
                # before them.
                deadline = time.time() + 30
                while len(self.served_by(h, "/growing.m4s")) < len(clients):
                    self.assertLess(time.time(), deadline, "the requests were not logged")
                    time.sleep(0.05)
                self.assertFalse(set(self.served_by(h, "/growing.m4s")) & old)


if __name__ == "__main__":
    unittest.main()
