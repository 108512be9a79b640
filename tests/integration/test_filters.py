"""A file that became ready while its request waited goes through httpd's
output filters like any other body: ranges, compression, keep-alive and
pipelining see the real bytes; the directory's Options for symbolic links hold;
a client that hangs up mid-body ends the request as httpd's default handler
ends it."""

import gzip
import os
import pwd
import re
import socket
import subprocess
import tempfile
import time
import unittest
import zlib

from velloq_httpd import Background, HttpdTestCase, payload, read_response, request_bytes, require_root

from test_chunked import chunked, leave_mid_body

BLOCK = 512000
AGENT = "velloq-filters-test"
TYPES = """
AddType video/mp2t .ts
AddType application/vnd.apple.mpegurl .m3u8
"""


def late_get(h, name, data, headers=(), waits=1):
    """A GET of name on a fresh connection, answered after data appeared
    during the request's wait."""
    sent = [("User-Agent", AGENT), ("Connection", "close")] + list(headers)
    request = Background(lambda: _exchange(h.port, request_bytes("GET", "/" + name, sent)))
    h.write_after_waits(name, waits, data)
    return request.result()


def _exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        sock.sendall(data)
        return read_response(sock)


class FilterTest(HttpdTestCase):
    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(modules=["filter", "deflate"],
                                directives="velloqEnabled on\nvelloqDebug 1\n" + TYPES,
                                live_directives="AddOutputFilterByType DEFLATE video/mp2t "
                                                "application/vnd.apple.mpegurl\n")

    def test_range_answers_the_real_bytes(self):
        # A body whose length is unknown when its first block goes out is one
        # httpd answers in full (200, no Content-Range), which a client may
        # always take in place of a range. What must never happen is a range
        # cut out of framing bytes.
        h = self.h
        cases = [
            # name, size, Range header
            ("r-small.ts", 1000, "bytes=100-199"),
            ("r-multi.ts", 1000, "bytes=0-9,500-509"),
            ("r-tail.m3u8", 7900, "bytes=-100"),
            ("r-big.ts", BLOCK + 7, "bytes=%d-%d" % (BLOCK - 3, BLOCK + 2)),
        ]
        for name, size, wanted in cases:
            with self.subTest(name=name, range=wanted):
                data = payload(size, seed=size % 251)
                response = late_get(h, name, data, [("Range", wanted)])
                if response.status == 206:
                    first, last = map(int, re.match(r"bytes=(\d+)-(\d+)$", wanted).groups())
                    self.assertEqual(response.header("Content-Range"), "bytes %d-%d/%d" % (first, last, size))
                    self.assertEqual(response.body, data[first:last + 1])
                else:
                    self.assertEqual(response.status, 200)
                    self.assertIsNone(response.header("Content-Range"))
                    self.assertEqual(response.body, data)

    def test_range_through_curl(self):
        h = self.h
        data = payload(1000, seed=3)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "body")
            curl = Background(subprocess.run, ["curl", "-sS", "--max-time", "120", "-r", "100-199", "-o", out,
                                               "-w", "%{http_code}", h.url("/r-curl.ts")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=150)
            h.write_after_waits("r-curl.ts", 1, data)
            done = curl.result(timeout=180)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, "rb") as f:
                body = f.read()
            self.assertEqual(body, data[100:200] if done.stdout == b"206" else data)

    def test_deflate_compresses_the_body_not_the_framing(self):
        h = self.h
        sizes = [1, 100, 3000, 7900, 8192, 65536, BLOCK, BLOCK + 1, 2 * BLOCK + 5]
        for i, size in enumerate(sizes):
            with self.subTest(size=size):
                # compressible, so that deflate keeps the encoding
                data = (b"#EXT-X-PART:DURATION=0.2,URI=\"part-%05d.ts\"\n" % i) * (size // 40 + 1)
                data = data[:size]
                name = "z-%d.m3u8" % size
                response = late_get(h, name, data, [("Accept-Encoding", "gzip")])
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Transfer-Encoding"), "chunked")
                self.assertEqual(response.header("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(response.body), data)

    def test_pipelined_request_after_a_small_waited_body(self):
        h = self.h
        ready = payload(500, seed=9)
        h.write("p-ready.ts", ready)
        for size in (100, 3000, 7900):
            with self.subTest(size=size):
                data = payload(size, seed=size % 13)
                name = "p-late-%d.ts" % size
                with socket.create_connection(("127.0.0.1", h.port), timeout=120) as sock:
                    # both requests at once: the second one's bytes must wait in
                    # httpd's input, not be lost when the first one ends
                    sock.sendall(request_bytes("GET", "/" + name, [("User-Agent", AGENT)])
                                 + request_bytes("GET", "/p-ready.ts", [("Connection", "close")]))
                    wire = Background(read_until_close, sock)
                    h.write_after_waits(name, 1, data)
                    wire = wire.result()
                first, rest = split_response(wire)
                self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", first)
                self.assertNotIn(b"\r\nConnection: close\r\n", first)
                self.assertTrue(first.endswith(b"\r\n\r\n" + chunked(data)), first[-200:])
                second, rest = split_response(rest)
                self.assertTrue(second.startswith(b"HTTP/1.1 200 "), second[:200])
                self.assertTrue(second.endswith(b"\r\n\r\n" + ready))
                self.assertEqual(rest, b"")


def read_until_close(sock):
    out = b""
    while True:
        more = sock.recv(65536)
        if not more:
            return out
        out += more


def split_response(wire):
    """The first response of a byte stream (chunked or with a length) and what follows it."""
    head, _, body = wire.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    if length:
        end = int(length.group(1))
    else:
        end = 0
        while True:
            line_end = body.index(b"\r\n", end)
            size = int(body[end:line_end], 16)
            end = line_end + 2 + size + 2
            if size == 0:
                break
    return head + b"\r\n\r\n" + body[:end], body[end:]


class SymlinkTest(HttpdTestCase):
    """A symbolic link to a file outside the live directory, created while the
    request waits, gets what httpd's own walk gives the same link when it is
    there from the start."""

    allowed_log_lines = (r"AH00037: Symbolic link not allowed",
                         r"\[velloq:error\] .*velloq: symbolic link not allowed")

    def setUp(self):
        super().setUp()
        require_root()
        self.outside = tempfile.mkdtemp(prefix="velloq-outside-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.outside])
        os.chmod(self.outside, 0o755)
        self.secret = os.path.join(self.outside, "secret.ts")
        with open(self.secret, "wb") as f:
            f.write(b"root:x:0:0:outside the live directory\n")
        os.chmod(self.secret, 0o644)
        os.mkdir(os.path.join(self.outside, "dir"))
        os.chmod(os.path.join(self.outside, "dir"), 0o755)
        with open(os.path.join(self.outside, "dir", "seg.ts"), "wb") as f:
            f.write(b"a segment outside\n")
        os.chmod(os.path.join(self.outside, "dir", "seg.ts"), 0o644)

    def link(self, h, name, target, owner=None):
        # made under another name and renamed into place, owner and all: a
        # waiting request wakes at the link's first event
        path = os.path.join(h.live, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".link~"
        os.symlink(target, tmp)
        if owner is not None:
            os.lchown(tmp, owner, owner)
        os.rename(tmp, path)
        return path

    def statuses(self, options):
        """(status at once, status after a wait) for each kind of link."""
        h = self.httpd(directives="velloqEnabled on\nvelloqDebug 1\n", live_directives="Options " + options)
        www = pwd.getpwnam("www-data").pw_uid
        kinds = [
            # label, name in the live directory, the link's own path, target, link owner
            ("file link", "link%d.ts", "link%d.ts", self.secret, None),
            ("file link owned by another user", "other%d.ts", "other%d.ts", self.secret, www),
            ("directory link", "sub%d/seg.ts", "sub%d", os.path.join(self.outside, "dir"), None),
        ]
        out = {}
        for label, name, link_name, target, owner in kinds:
            self.link(h, link_name % 0, target, owner)
            at_once = h.get("/" + name % 0).status
            # a request for a file below a directory that does not exist is
            # not waited on, so the directory is a real one at first and is
            # swapped for the link during the wait
            if "/" in name:
                os.mkdir(os.path.join(h.live, link_name % 1))
            request = Background(h.get, "/" + name % 1, timeout=120)
            path = os.path.join(h.live, name % 1)
            self.assertTrue(h.wait_for_trace_count("segment wait  " + path, 1), label)
            if "/" in name:
                os.rmdir(os.path.join(h.live, link_name % 1))
            self.link(h, link_name % 1, target, owner)
            response = request.result()
            self.assertNotIn(b"outside", response.body if response.status != 200 else b"")
            out[label] = (at_once, response.status)
        return out

    def test_links_follow_the_directory_options(self):
        cases = [
            # Options, expected status for (file link, other owner, directory link)
            ("-FollowSymLinks", (403, 403, 403)),
            ("FollowSymLinks", (200, 200, 200)),
            ("SymLinksIfOwnerMatch", (200, 403, 200)),
            ("FollowSymLinks SymLinksIfOwnerMatch", (200, 403, 200)),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                got = self.statuses(options)
                labels = ["file link", "file link owned by another user", "directory link"]
                self.assertEqual([got[k] for k in labels], [(e, e) for e in expected])


class HangUpTest(HttpdTestCase):
    """A client that leaves in the middle of the module's own delivery: the
    status already sent stays in the access log and the connection is marked
    aborted (%X shows X), as for a file httpd sends itself."""

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqDebug 1\n",
                       extra='CustomLog logs/conn.log "%r %>s %X"\n')
        conn_log = os.path.join(h.root, "logs", "conn.log")
        h.write("own.ts", payload(20 * 1024 * 1024, seed=1))
        leaving = [Background(leave_mid_body, h.port, "/own.ts", {"User-Agent": AGENT}),
                   Background(leave_mid_body, h.port, "/late.ts", {"User-Agent": AGENT})]
        h.write_after_waits("late.ts", 1, payload(20 * 1024 * 1024, seed=2))
        for request in leaving:
            self.assertIn("200 OK", request.result())

        def lines():
            try:
                with open(conn_log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        deadline = time.time() + 60
        while len(lines()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(sorted(lines()), ["GET /late.ts HTTP/1.1 200 X", "GET /own.ts HTTP/1.1 200 X"])
        self.assertIn("ap_rwrite failure not 512000 bytes", h.traces())
        # the worker goes on: a waited delivery after it is whole
        data = payload(BLOCK + 3, seed=3)
        self.assertEqual(late_get(h, "after.ts", data).raw_body, chunked(data[:BLOCK], data[BLOCK:]))

    def test_event(self):
        self.check("event")

    def test_prefork(self):
        self.check("prefork")


if __name__ == "__main__":
    unittest.main()
