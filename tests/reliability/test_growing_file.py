"""A segment that the encoder is still appending to while 50 clients fetch it.

Half the clients ask before the file exists: they wait and the module follows
the file as it grows. The other half ask in lockstep with the encoder, each
after one more block has landed: the file is there but still being written,
so the module follows it too instead of letting httpd send the length it has
at that moment. Every body must be the whole final file, however the file
grows under it, and end once the writer closes it.
"""

import random
import socket
import threading
import time
import unittest

from reliability import (HttpdTestCase, decode_chunked, require_root, scale, wait_until,
                         workers_in_wait)

CLIENTS = scale(50, 200)
EARLY = CLIENTS // 2                 # ask before the file exists
LATE = CLIENTS - EARLY               # ask while it grows, one per block
BLOCK = 65536
FINAL = random.Random(5).randbytes(BLOCK * (LATE + 40))


class Fetch:
    """One GET whose header can be waited for before its body is read."""

    def __init__(self, port, path, address):
        self.header_seen = threading.Event()
        self.status = self.headers = self.body = self.raw = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(port, path, address), daemon=True)
        self.thread.start()

    def _run(self, port, path, address):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           "X-Forwarded-For: %s\r\n\r\n" % (path, address)).encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    more = s.recv(65536)
                    if not more:
                        raise ConnectionError("closed before the header")
                    data += more
                head, rest = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                self.status = int(lines[0].split()[1])
                self.headers = {k.strip().lower(): v.strip()
                                for k, _, v in (line.partition(":") for line in lines[1:])}
                self.header_seen.set()
                while True:
                    more = s.recv(65536)
                    if not more:
                        break
                    rest += more
                self.raw = rest
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e
            self.header_seen.set()

    def join(self):
        self.thread.join(180)


class GrowingFile(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check(self, mpm, settings):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\nvelloqTtl 3600",
                       mpm_settings=settings)
        path = h.live + "/grow.ts"
        mark = h.log_mark()
        early = [Fetch(h.port, "/grow.ts", "10.5.0.%d" % (i + 1)) for i in range(EARLY)]
        wait_until(lambda: workers_in_wait(h, mark, "/grow.ts") >= EARLY, 60,
                   what="the early clients in the wait")

        late = []
        with open(path, "wb", buffering=0) as f:
            written = 0
            for i in range(LATE):
                f.write(FINAL[written:written + BLOCK])
                written += BLOCK
                fetch = Fetch(h.port, "/grow.ts", "10.6.0.%d" % (i + 1))
                # the next block lands only once this client knows its length
                self.assertTrue(fetch.header_seen.wait(60))
                late.append(fetch)
                time.sleep(0.02)
            while written < len(FINAL):
                f.write(FINAL[written:written + BLOCK])
                written += BLOCK
                time.sleep(0.02)

        for fetch in early + late:
            fetch.join()
        for fetch in early + late:
            self.assertIsNone(fetch.error)
            self.assertEqual(fetch.status, 200)

        for fetch in early + late:
            # followed by the module: complete framing, the whole file
            self.assertEqual(fetch.headers.get("transfer-encoding"), "chunked")
            self.assertNotIn("content-length", fetch.headers)
            self.assertTrue(fetch.raw.endswith(b"\r\n0\r\n\r\n"))
            self.assertEqual(decode_chunked(fetch.raw), FINAL)

    def test_event(self):
        # a worker thread per client, so that every early one waits at once
        children = (CLIENTS + 16 + 63) // 64
        self.check("event", """
StartServers %d
ServerLimit %d
ThreadsPerChild 64
MaxRequestWorkers %d
MinSpareThreads 64
MaxSpareThreads %d
""" % (children, children, children * 64, children * 64))

    def test_prefork(self):
        # a process per client: the early ones all wait at the same time
        self.check("prefork", """
StartServers %d
MinSpareServers %d
MaxSpareServers %d
ServerLimit %d
MaxRequestWorkers %d
""" % ((CLIENTS + 8,) * 5))


if __name__ == "__main__":
    unittest.main()
