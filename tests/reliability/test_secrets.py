"""Secrets stay out of the error log, at the loudest settings there are.

With velloqDebug 2 and LogLevel trace8 a run goes through every path of the
module: the dispatch ladder, the token check with right and wrong
credentials from both headers, waits that end in a chunked send, in a
decline and in a client that leaves mid-body, HTTP/1.0, and all reports.
Every request carries a Cookie and an Authorization value of its own.

httpd itself dumps every request header at trace4 of its http module
("Headers received from client", http_request.c), and the request line with
its query at trace5 of its core ("Request received from client",
protocol.c); that is httpd's doing and outside the module's reach. So the module's own lines must never show a
secret, and apart from that dump no line of the log may show one either.
"""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import socket
import tempfile
import time
import struct
import threading
import unittest

from reliability import HttpdTestCase, raw_request, require_root, wait_until, workers_in_wait

SECRET = "Zq7-velloq-Secret-4471"
COOKIE = "harnook"
DIRECTIVES = "\n".join([
    "velloqEnabled on", "velloqDebug 2", "velloqTtl 3600", "velloqProtected on",
    "velloqHlsProtected on", "velloqCookie " + COOKIE, "velloqSecret " + SECRET])

# httpd's own dump of the request headers, which the module cannot silence
HTTPD_HEADER_DUMP = re.compile(r"\[http:trace4\] .* http_request\.c\(\d+\): \[client [^]]*\]   \S+: ")
# ... and httpd's own traces of the request line, which carries the query.
HTTPD_REQUEST_LINE = re.compile(
    r"\[core:trace5\] .* protocol\.c\(\d+\): \[client [^]]*\] Request received from client: GET ")

_loader = importlib.machinery.SourceFileLoader(
    "velloq_token", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "velloq-token"))
velloq_token = importlib.util.module_from_spec(importlib.util.spec_from_loader("velloq_token", _loader))
_loader.exec_module(velloq_token)


class Secrets(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()
        self.sent = []

    def credentials(self, right_cookie=False, right_authorization=False, cookie=True,
                    authorization=True):
        """A Cookie and an Authorization value never sent before."""
        n = len(self.sent)
        headers = {"X-Forwarded-For": "10.44.0.%d" % (n % 250 + 1)}
        if cookie:
            value = ("%s=%s; sid=ck%04dX" % (COOKIE, SECRET, n)) if right_cookie else \
                "%s=wrong%04dY; sid=ck%04dZ" % (COOKIE, n, n)
            headers["Cookie"] = value
            self.sent.append(value)
        if authorization:
            value = ("%s=%s au%04dQ" % (COOKIE, SECRET, n)) if right_authorization else \
                "Basic au%04dW" % n
            headers["Authorization"] = value
            self.sent.append(value)
        return headers

    def cut_mid_body(self, h, path):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(60)
        s.connect(("127.0.0.1", h.port))
        headers = self.credentials()
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path +
                   "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n").encode())
        return s

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives=DIRECTIVES, log_level="trace8",
                       files={"ready.ts": b"r" * 3000, "live.m3u8": "#EXTM3U\n",
                              "live.mpd": "<MPD/>", "empty.ts": b""})
        get = lambda path, **kw: raw_request(h.port, kw.pop("method", "GET"), path, timeout=90, **kw)

        # the waits that run their whole course, side by side with the rest
        answers = []
        slow = [threading.Thread(target=lambda p=p: answers.append(
            get(p, headers=self.credentials()).status)) for p in ("/never.ts", "/empty.ts")]
        for t in slow:
            t.start()

        cases = [
            # dispatch
            ("/ready.ts", {}, 200), ("/live.m3u8", {"method": "HEAD"}, 200),
            ("/live.m3u8", {"method": "OPTIONS"}, 200), ("/live.m3u8", {"method": "POST"}, 405),
            ("/a.b.c/ready", dict(right_cookie=True), 404), ("/noext", dict(right_cookie=True), 404),
            # the token ladder, both headers, right and wrong
            ("/live.m3u8", dict(right_cookie=True), 200),
            ("/live.mpd", dict(right_cookie=True), 200),
            ("/live.m3u8", dict(), 403),
            ("/live.m3u8", dict(cookie=False, right_authorization=True), 200),
            ("/live.mpd", dict(cookie=False), 403),
            ("/live.mpd", dict(right_authorization=True), 403),
            ("/other.html", dict(right_cookie=True), 404),
            ("/live.m3u8", dict(cookie=False, authorization=False), 401),
            # reports
            ("/x.stats", {}, 200), ("/x.infos", {}, 200), ("/x.probe", {}, 200), ("/x.json", {}, 200),
        ]
        for path, options, status in cases:
            method = options.pop("method", "GET")
            r = get(path, method=method, headers=self.credentials(**options))
            self.assertEqual(r.status, status, path)

        # waits that end in a chunked send, in HTTP/1.1 and 1.0
        mark = h.log_mark()
        waiting = [threading.Thread(target=lambda p=p, v=v, o=o: answers.append(
            get(p, version=v, headers=self.credentials(**o)).status))
            for p, v, o in (("/late.ts", "HTTP/1.1", {}), ("/late.ts", "HTTP/1.0", {}),
                            ("/late.m3u8", "HTTP/1.1", dict(right_cookie=True)))]
        for t in waiting:
            t.start()
        wait_until(lambda: workers_in_wait(h, mark, "/late.ts") >= 2 and
                   workers_in_wait(h, mark, "/late.m3u8") >= 1, 60, what="the late requests waiting")
        h.write("late.ts", b"L" * 5000)
        h.write("late.m3u8", "#EXTM3U\n#late\n")
        for t in waiting:
            t.join()

        # a client that leaves in the middle of a chunked body
        mark = h.log_mark()
        s = self.cut_mid_body(h, "/big.ts")
        wait_until(lambda: workers_in_wait(h, mark, "/big.ts") >= 1, 60, what="the big request waiting")
        h.write("big.ts", b"B" * 4096000)
        self.assertIn(b"200 OK", s.recv(65536))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assertTrue(h.wait_for_log("ap_rwrite failure not", 60, mark))

        for t in slow:
            t.join()
        # never.ts is declined after the whole wait and httpd answers 404;
        # empty.ts stays empty, is declined too and httpd sends it as it is
        self.assertEqual(sorted(answers), [200] * 4 + [404])

        h.stop()
        log = h.error_log()
        traces = h.traces()
        # the run went through every kind of trace the module writes
        for label in ("dash using cookie", "dash using authorization", "dash protection check success",
                      "incorrect dashcookie value", "dashcookie value missing", "Secret",
                      "segment wait retries exceded", "segment file found but empty",
                      "Response Chunk Size", "Cached Object delivery", "ap_rwrite", "velloq stats",
                      "incorrect method", "velloq declined HEAD method"):
            self.assertTrue(any(t.startswith(label) for t in traces), label)
        self.assertIn("Headers received from client", log)   # trace8 is really on

        needles = [SECRET] + self.sent + [re.search(r"(ck|au)\d{4}.", v).group(0) for v in self.sent]
        leaks = [line for line in log.splitlines() if any(n in line for n in needles)]
        module_leaks = [line for line in leaks if "[velloq:" in line]
        self.assertEqual(module_leaks, [])
        self.assertEqual([line for line in leaks if not HTTPD_HEADER_DUMP.search(line)], [])

    def test_event(self):
        self.check("event")

    def test_prefork(self):
        self.check("prefork")

    def check_signed(self, mpm):
        """The signed form: tokens in the query and in cookies, right and
        wrong, and the key they are made with, at the loudest settings."""
        keys = tempfile.mkdtemp(prefix="velloq-keys-")
        self.addCleanup(shutil.rmtree, keys, True)
        key = b"Kx9-velloq-signing-key-" + os.urandom(12).hex().encode()
        path = os.path.join(keys, "current.key")
        with open(path, "wb") as f:
            f.write(key + b"\n")
        os.chmod(path, 0o600)
        h = self.httpd(mpm=mpm, log_level="trace8", files={"live.m3u8": "#EXTM3U\n", "ready.ts": b"r" * 100},
                       directives="\n".join([
                           "velloqEnabled on", "velloqDebug 2", "velloqProtected on", "velloqHlsProtected on",
                           "velloqToken signed", "velloqTokenKey k1 " + path, "velloqTokenSegments on"]))
        get = lambda target, headers=None: raw_request(h.port, "GET", target, headers=headers or {}, timeout=60)
        now = int(time.time())
        tokens = []

        def mint(prefix="/", start=-5, expires=60, address=""):
            t = velloq_token.mint(key, "k1", prefix, now + start, now + expires, address)
            tokens.append(t)
            return t

        cases = [
            ("/live.m3u8?harnook=" + mint(), {}, 200),
            ("/live.m3u8", {"Cookie": "sid=1; harnook=" + mint()}, 200),
            ("/ready.ts", {"Cookie": "harnook=" + mint()}, 200),
            ("/live.m3u8?harnook=" + mint(expires=-1, start=-60), {}, 403),
            ("/live.m3u8?harnook=" + mint(prefix="/other"), {}, 403),
            ("/live.m3u8?harnook=" + mint(address="10.1.1.1"), {}, 403),
            ("/live.m3u8?harnook=" + mint()[:-2] + "AA", {}, 403),
            ("/live.m3u8?harnook=garbage" + os.urandom(6).hex(), {}, 403),
            ("/live.m3u8", {}, 401),
        ]
        for target, headers, status in cases:
            self.assertEqual(get(target, headers).status, status, target)
        tokens.append(cases[-2][0].split("=", 1)[1])
        h.stop()
        log = h.error_log()
        self.assertIn("signed token valid", log)
        self.assertIn("signed token expired", log)
        needles = [key.decode()] + tokens + [t.rsplit(".", 1)[-1] for t in tokens]
        leaks = [line for line in log.splitlines() if any(n in line for n in needles)]
        self.assertEqual([line for line in leaks if "[velloq:" in line], [])
        # httpd's own lines that show the request line or its headers are
        # httpd's doing (see the module docstring); nothing else may.
        self.assertEqual([line for line in leaks
                          if not HTTPD_HEADER_DUMP.search(line) and not HTTPD_REQUEST_LINE.search(line)], [])

    def test_signed_event(self):
        self.check_signed("event")

    def test_signed_prefork(self):
        self.check_signed("prefork")


if __name__ == "__main__":
    unittest.main()
