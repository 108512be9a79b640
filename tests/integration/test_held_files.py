"""Files the module sends itself after a wait, held to what httpd's own file
delivery promises: a file renamed or linked into place carries httpd's
validators (and a matching conditional request is answered 304); the end of
a response after a wait goes out at once whatever the client sends
meanwhile, and requests pipelined behind it are answered in order on the
kept connection. Each case runs under the event MPM with waits without a
thread and with waits in their thread, and under prefork."""

import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from velloq_httpd import (Background, HttpdTestCase, payload, read_response, request_bytes,
                          require_root)

SETTLE_MS = 1500
DIRECTIVES = ("velloqEnabled on\nvelloqDebug 1\nvelloqMaxWaiters off\nvelloqSettle %d\n"
              "Protocols h2c http/1.1\n" % SETTLE_MS)
FIRST = 20000


class Writer:
    """The encoder of the writer table: writes FIRST bytes of a file in place
    in pieces, lets the followers take them, then ends the file its own way.
    final() is what the name holds at the end (None: nothing)."""

    def __init__(self, path):
        self.path = path
        self.old = payload(40960, seed=11)
        self.new = payload(30000, seed=12)

    def begin(self):
        self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.fchmod(self.fd, 0o644)
        for at in range(0, FIRST, 5000):
            os.write(self.fd, self.old[at:at + 5000])
            time.sleep(0.05)
        time.sleep(0.5)

    def closes(self):
        os.write(self.fd, self.old[FIRST:])
        os.close(self.fd)
        return self.old

    def truncates_and_rewrites(self):
        os.ftruncate(self.fd, 0)
        os.lseek(self.fd, 0, os.SEEK_SET)
        os.write(self.fd, self.new)
        os.close(self.fd)
        return self.new

    def second_writer_truncates(self):
        other = os.open(self.path, os.O_WRONLY | os.O_TRUNC)
        os.write(other, self.new[:10000])
        os.close(other)
        os.close(self.fd)
        return self.new[:10000]

    def renames_a_new_file_over_it(self):
        tmp = self.path + ".new"
        with open(tmp, "wb") as f:
            f.write(self.new)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.path)
        os.write(self.fd, self.old[FIRST:])
        os.close(self.fd)
        return self.new

    def unlinks_it_and_keeps_writing(self):
        os.unlink(self.path)
        os.write(self.fd, self.old[FIRST:FIRST + 12768])
        time.sleep(0.3)
        os.write(self.fd, self.old[FIRST + 12768:])
        os.close(self.fd)
        return None

    def stops_writing_never_closes(self):
        # closed only once every follower has had its answer
        return self.old[:FIRST]

    def finish(self):
        try:
            os.close(self.fd)
        except OSError:
            pass


def strict_get(port, path, early):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(request_bytes("GET", path, {}))
        return StrictReader(s).response()


def rename_into_place(h, name, data):
    tmp = os.path.join(h.live, "." + name + ".part")
    with open(tmp, "wb") as f:
        f.write(data)
    os.chmod(tmp, 0o644)
    os.rename(tmp, os.path.join(h.live, name))


class StrictReader:
    """Reads HTTP/1.1 responses off one connection, keeping what follows a
    response for the next one, and holds them to the letter of RFC 9112: a
    status line, header fields, then a body framed by Content-Length or by
    chunks (hex sizes, no extensions, CRLF after each, a last chunk and an
    empty trailer section). A response is complete only when its framing
    ends; the connection closing before that makes it incomplete. Anything
    else is malformed and fails the test."""

    class Malformed(Exception):
        pass

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.closed = False

    def _more(self):
        if self.closed:
            return False
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def _line(self):
        while b"\r\n" not in self.buffer:
            if not self._more():
                return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buffer) < n:
            if not self._more():
                return None
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def response(self, method="GET"):
        """(status, headers dict with lower-case names, body, complete)."""
        status_line = self._line()
        if status_line is None:
            raise ConnectionError("closed before a status line")
        parts = status_line.split(b" ", 2)
        if len(parts) < 2 or parts[0] != b"HTTP/1.1" or not parts[1].isdigit():
            raise self.Malformed("status line %r" % status_line)
        status = int(parts[1])
        headers = {}
        while True:
            line = self._line()
            if line is None:
                raise self.Malformed("closed inside the header")
            if line == b"":
                break
            name, colon, value = line.partition(b":")
            if not colon or not name or name != name.strip():
                raise self.Malformed("header line %r" % line)
            key = name.decode("latin-1").lower()
            if key in headers and key in ("content-length", "transfer-encoding"):
                raise self.Malformed("repeated %s" % key)
            headers[key] = value.strip().decode("latin-1")
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return status, headers, b"", True
        if "transfer-encoding" in headers:
            if headers["transfer-encoding"] != "chunked" or "content-length" in headers:
                raise self.Malformed("framing %r" % headers)
            body = b""
            while True:
                size_line = self._line()
                if size_line is None:
                    return status, headers, body, False
                if not size_line or any(c not in b"0123456789abcdefABCDEF" for c in size_line):
                    raise self.Malformed("chunk size line %r" % size_line)
                size = int(size_line, 16)
                if size == 0:
                    trailer = self._line()
                    if trailer is None:
                        return status, headers, body, False
                    if trailer != b"":
                        raise self.Malformed("trailer %r" % trailer)
                    return status, headers, body, True
                data = self._take(size)
                if data is None:
                    return status, headers, body + self.buffer, False
                body += data
                end = self._take(2)
                if end is None:
                    return status, headers, body, False
                if end != b"\r\n":
                    raise self.Malformed("chunk not ended by CRLF: %r" % end)
        if "content-length" in headers:
            want = int(headers["content-length"])
            data = self._take(want)
            if data is None:
                return status, headers, self.buffer, False
            return status, headers, data, True
        raise self.Malformed("HTTP/1.1 response without framing")


def opaque(etag):
    """An entity tag without its weakness mark: httpd marks a tag weak while
    its file is younger than a second, and compares If-None-Match weakly."""
    return etag[2:] if etag.startswith("W/") else etag


class HeldFilesBase:
    MPM = "event"
    EXTRA = ""

    @classmethod
    def setUpClass(cls):
        require_root()
        cls.h = cls.class_httpd(mpm=cls.MPM, directives=DIRECTIVES + cls.EXTRA, modules=["http2"],
                                files={"ready-1.ts": payload(3000, seed=1),
                                       "ready-2.ts": payload(4000, seed=2),
                                       "ready-3.ts": payload(5000, seed=3)})

    def wait_started(self, name, count=1):
        path = os.path.join(self.h.live, name)
        self.assertTrue(self.h.wait_for_trace_count("segment wait  " + path, count, timeout=30),
                        "the request for %s never waited" % name)

    # -- validators -------------------------------------------------------------

    def test_file_renamed_in_after_a_wait_carries_httpds_validators(self):
        h = self.h
        data = payload(600000, seed=4)
        waited = Background(h.get, "/renamed.ts", timeout=60)
        self.wait_started("renamed.ts")
        rename_into_place(h, "renamed.ts", data)
        held = waited.result()
        at_once = h.get("/renamed.ts")
        # the module's framing, httpd's validators
        self.assertEqual((held.status, held.header("Transfer-Encoding"), held.body), (200, "chunked", data))
        self.assertEqual((at_once.status, at_once.header("Content-Length"), at_once.body),
                         (200, str(len(data)), data))
        self.assertIsNotNone(held.header("ETag"))
        self.assertEqual(opaque(held.header("ETag")), opaque(at_once.header("ETag")))
        self.assertEqual(held.header("Last-Modified"), at_once.header("Last-Modified"))
        # revalidated at once by httpd, with the validators of the held answer
        for condition in (("If-None-Match", held.header("ETag")),
                          ("If-Modified-Since", held.header("Last-Modified"))):
            with self.subTest(condition=condition[0]):
                self.assertEqual(h.get("/renamed.ts", headers=[condition]).status, 304)

    def test_file_renamed_in_and_written_while_it_is_sent_ends_incomplete(self):
        # Its validators went out with the header; a write in place since,
        # of the same length, makes the body another file's, and no client
        # may take it for the whole file they name. The client reads nothing
        # until the write, so the body cannot be over before it.
        h = self.h
        data = payload(16 * 1024 * 1024, seed=7)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(60)
            s.connect(("127.0.0.1", h.port))
            s.sendall(request_bytes("GET", "/rewritten.ts", {}))
            self.wait_started("rewritten.ts")
            rename_into_place(h, "rewritten.ts", data)
            self.assertTrue(s.recv(16, socket.MSG_PEEK))
            with open(os.path.join(h.live, "rewritten.ts"), "r+b") as f:
                f.write(b"x" * 1000)
            status, headers, body, complete = StrictReader(s).response()
        self.assertEqual((status, headers.get("transfer-encoding"), complete), (200, "chunked", False))
        self.assertTrue(data.startswith(body), "%d bytes" % len(body))

    def test_conditional_request_after_a_wait_is_answered_304(self):
        # A cache revalidates a segment whose name is gone for a moment; the
        # same file is linked back into place while the request waits.
        h = self.h
        data = payload(20000, seed=5)
        rename_into_place(h, "original.ts", data)
        first = h.get("/original.ts")
        for name, condition, expected in (
                ("linked-etag.ts", ("If-None-Match", first.header("ETag")), 304),
                ("linked-date.ts", ("If-Modified-Since", first.header("Last-Modified")), 304),
                ("linked-other.ts", ("If-None-Match", '"no-such-tag"'), 200)):
            with self.subTest(name=name):
                waited = Background(h.get, "/" + name, headers=[condition], timeout=60)
                self.wait_started(name)
                os.link(os.path.join(h.live, "original.ts"), os.path.join(h.live, name))
                response = waited.result()
                self.assertEqual(response.status, expected)
                if expected == 304:
                    self.assertEqual(response.body, b"")
                    self.assertEqual(opaque(response.header("ETag")), opaque(first.header("ETag")))
                else:
                    self.assertEqual(response.body, data)

    def test_range_after_a_wait_is_answered_whole(self):
        h = self.h
        data = payload(9000, seed=6)
        waited = Background(h.get, "/ranged.ts", headers=[("Range", "bytes=0-99")], timeout=60)
        self.wait_started("ranged.ts")
        rename_into_place(h, "ranged.ts", data)
        response = waited.result()
        self.assertEqual((response.status, response.body), (200, data))
        self.assertIsNotNone(response.header("ETag"))

    # -- followed files: the final file, or an answer seen as incomplete ---------

    def test_writer_table(self):
        h = self.h
        cases = ["closes", "truncates_and_rewrites", "second_writer_truncates", "renames_a_new_file_over_it",
                 "unlinks_it_and_keeps_writing", "stops_writing_never_closes"]
        with tempfile.TemporaryDirectory() as tmp:
            for case in cases:
                with self.subTest(case=case):
                    self.check_writer(case, tmp)

    def check_writer(self, case, tmp):
        h = self.h
        name = case.replace("_", "-") + ".ts"
        path = os.path.join(h.live, name)
        body_1, body_2 = os.path.join(tmp, name + ".curl"), os.path.join(tmp, name + ".h2")
        # before the file exists: each waits, then follows
        early = Background(strict_get, h.port, "/" + name, True)
        curl = Background(subprocess.run, ["curl", "-sS", "--http1.1", "--max-time", "60", "-o", body_1,
                                           h.url("/" + name)], stderr=subprocess.PIPE, timeout=90)
        nghttp = Background(subprocess.run, ["nghttp", "-nv", "-t", "60", h.url("/" + name)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=90)
        self.wait_started(name, 3)
        writer = Writer(path)
        try:
            writer.begin()
            # and one that asks while the file grows: there at once, followed
            late = Background(strict_get, h.port, "/" + name, False)
            time.sleep(0.3)
            final = getattr(writer, case)()
            answers = [early.result(), late.result()]
            curl_done, nghttp_done = curl.result(), nghttp.result()
        finally:
            writer.finish()
        whole = case == "closes"
        for status, headers, body, complete in answers:
            self.assertEqual((status, headers.get("transfer-encoding")), (200, "chunked"))
            self.assertEqual(complete, whole, "%s: %d bytes" % (case, len(body)))
            if complete:
                self.assertTrue(body == final, "%d bytes, not the final %d" % (len(body), len(final)))
        # curl: 0 with the final file, or the transfer seen as cut off
        if whole:
            self.assertEqual(curl_done.returncode, 0, curl_done.stderr)
            with open(body_1, "rb") as f:
                self.assertTrue(f.read() == final)
        else:
            self.assertEqual(curl_done.returncode, 18, curl_done.stderr)
        # nghttp over h2c: the stream ends after the final file's length, or
        # is reset
        out = nghttp_done.stdout.decode("latin-1")
        received = sum(int(n) for n in re.findall(r"recv DATA frame <length=(\d+)", out))
        if whole:
            self.assertEqual(nghttp_done.returncode, 0, out[-2000:])
            self.assertIn("END_STREAM", out)
            self.assertNotIn("RST_STREAM", out)
            self.assertEqual(received, len(final))
        else:
            self.assertIn("recv RST_STREAM", out, out[-3000:])

    # -- the end of the response and the requests behind it ---------------------

    def test_next_request_arriving_mid_wait_does_not_hold_the_response_back(self):
        h = self.h
        data = payload(70000, seed=7)
        with socket.create_connection(("127.0.0.1", h.port), timeout=30) as s:
            s.sendall(request_bytes("GET", "/mid.ts", {}))
            self.wait_started("mid.ts")
            # the next request starts arriving while the first waits
            following = request_bytes("GET", "/ready-1.ts", {"Connection": "close"})
            s.sendall(following[:20])
            time.sleep(0.3)
            rename_into_place(h, "mid.ts", data)
            wire = StrictReader(s)
            s.settimeout(5)
            started = time.time()
            status, _, body, complete = wire.response()
            self.assertLess(time.time() - started, 4)
            self.assertEqual((status, body, complete), (200, data, True))
            s.settimeout(30)
            s.sendall(following[20:])
            status, _, body, complete = wire.response()
            self.assertEqual((status, body, complete), (200, payload(3000, seed=1), True))

    def test_three_requests_pipelined_behind_a_waited_one(self):
        h = self.h
        first, late = payload(30000, seed=8), payload(12000, seed=9)
        with socket.create_connection(("127.0.0.1", h.port), timeout=30) as s:
            s.sendall(request_bytes("GET", "/piped.ts", {}))
            self.wait_started("piped.ts")
            # three more, keep-alive, the second of them for a file not there yet
            s.sendall(request_bytes("GET", "/ready-1.ts", {}) + request_bytes("GET", "/piped-late.ts", {})
                      + request_bytes("GET", "/ready-2.ts", {}))
            time.sleep(0.3)
            rename_into_place(h, "piped.ts", first)
            wire = StrictReader(s)
            answers = [wire.response()]
            # the answer before the next wait is not held back by it
            answers.append(wire.response())
            self.wait_started("piped-late.ts")
            rename_into_place(h, "piped-late.ts", late)
            answers += [wire.response(), wire.response()]
            self.assertEqual([(a[0], a[2], a[3]) for a in answers],
                             [(200, first, True), (200, payload(3000, seed=1), True), (200, late, True),
                              (200, payload(4000, seed=2), True)])
            self.assertTrue(all(a[1].get("connection", "").lower() != "close" for a in answers))
            # still kept alive
            s.sendall(request_bytes("GET", "/ready-3.ts", {"Connection": "close"}))
            status, _, body, complete = wire.response()
            self.assertEqual((status, body, complete), (200, payload(5000, seed=3), True))


class EventHeldFilesTest(HeldFilesBase, HttpdTestCase):
    MPM = "event"


class EventThreadHeldFilesTest(HeldFilesBase, HttpdTestCase):
    MPM = "event"
    EXTRA = "velloqSuspend Off\n"


class PreforkHeldFilesTest(HeldFilesBase, HttpdTestCase):
    MPM = "prefork"


if __name__ == "__main__":
    unittest.main()
