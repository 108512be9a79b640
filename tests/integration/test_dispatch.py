"""Which requests the handler takes, and which it leaves to httpd, seen from a
client: the module's switch, the handler name, the method and the file type
cut at the first dot of the whole path. Run under both MPMs."""

import os
import shutil
import tempfile
import unittest
import xml.etree.ElementTree as ET

from velloq_httpd import HttpdTestCase

MPMS = ("event", "prefork")

FILES = {
    "seg.ts": "segment bytes",
    "SEG001.TS": "upper-case segment",
    "a.b.ts": "two dots",
    "site.beta/seg.ts": "dot in a directory",
    "playlist": "no dot at all",
    "stream.m3u8": "#EXTM3U\n",
    "real.stats": "a file named like a report",
    "page.html": "<p>page</p>",
    "plain/page.html": "<p>plain</p>",
    "status/seg.ts": "behind server-status",
}

# Requests whose translation leaves no file name: httpd lets them pass the
# storage mapping with r->filename NULL, so the handler meets one.
TRANSLATE_LUA = """
function translate(r)
    if r.uri:match("^/nofile") then
        return apache2.OK
    end
    return apache2.DECLINED
end
"""


class Outside:
    """A directory outside the live one: no SetHandler reaches it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velloq-outside-")
        os.chmod(self.dir, 0o755)
        for name, data in (("translate.lua", TRANSLATE_LUA), ("seg.ts", "outside segment")):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(data)
            os.chmod(path, 0o644)

    def directives(self):
        return """
velloqDebug 1
Alias /outside {dir}
<Directory {dir}>
    Require all granted
</Directory>
<Location /plain>
    SetHandler None
</Location>
<Location /status>
    SetHandler server-status
</Location>
LuaHookTranslateName {dir}/translate.lua translate early
<Location /nofile>
    SetHandler velloq-handler
</Location>
""".format(dir=self.dir)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def served_file(name):
    """httpd's own delivery of a live file: its bytes with Content-Length."""
    data = FILES[name].encode()

    def check(test, resp):
        test.assertEqual(resp.body, data)
        test.assertEqual(resp.header("Content-Length"), str(len(data)))
        test.assertIsNone(resp.header("Transfer-Encoding"))
    return check


def allows_get(test, resp):
    """A 405 names the methods the module does serve."""
    allowed = {m.strip() for m in (resp.header("Allow") or "").split(",")}
    test.assertTrue({"GET", "HEAD", "OPTIONS"} <= allowed, resp.header("Allow"))


def head_of(name):
    def check(test, resp):
        test.assertEqual(resp.header("Content-Length"), str(len(FILES[name])))
    return check


def xml_report(test, resp):
    test.assertEqual(resp.header("Content-Type"), "text/xml")
    test.assertEqual(ET.fromstring(resp.body).tag, "velloq")


def status_page(test, resp):
    test.assertIn(b"Apache Server Status", resp.body)


def allows(test, resp):
    test.assertIn("GET", resp.header("Allow") or "")


# (label, method, path, headers, status, check of the response, registers a listener)
ENABLED_ROWS = [
    ("segment ready at once", "GET", "/seg.ts", {}, 200, served_file("seg.ts"), True),
    ("segment type in capitals", "GET", "/SEG001.TS", {}, 200, served_file("SEG001.TS"), True),
    ("playlist", "GET", "/stream.m3u8", {}, 200, served_file("stream.m3u8"), True),
    ("method word in lower case is GET", "get", "/r.stats", {}, 200, xml_report, False),
    # counted as a GET by the module, then refused by httpd's default
    # handler, which knows no method "get"
    ("lower-case get of a segment registers", "get", "/seg.ts", {}, 501, None, True),
    # declined like their upper-case forms, and then refused by httpd
    ("lower-case head is declined", "head", "/seg.ts", {}, 501, None, False),
    ("lower-case options is declined", "options", "/seg.ts", {}, 501, None, False),
    ("HEAD of a segment", "HEAD", "/seg.ts", {}, 200, head_of("seg.ts"), False),
    ("HEAD of a missing segment: no wait", "HEAD", "/missing.ts", {}, 404, None, False),
    ("OPTIONS", "OPTIONS", "/seg.ts", {}, 200, allows, False),
    ("POST", "POST", "/seg.ts", {"Content-Length": "0"}, 405, allows_get, False),
    ("PUT", "PUT", "/seg.ts", {"Content-Length": "0"}, 405, allows_get, False),
    ("DELETE", "DELETE", "/seg.ts", {}, 405, allows_get, False),
    ("POST of a report", "POST", "/r.stats", {"Content-Length": "0"}, 405, allows_get, False),
    ("type b.ts is no segment", "GET", "/a.b.ts", {}, 404, None, False),
    ("first dot in a directory name", "GET", "/site.beta/seg.ts", {}, 404, None, False),
    ("no dot: empty type", "GET", "/playlist", {}, 404, None, False),
    ("unserved type although the file exists", "GET", "/page.html", {}, 404, None, False),
    ("report without a file", "GET", "/any.stats", {}, 200, xml_report, False),
    ("report type in capitals", "GET", "/any.STATS", {}, 200, xml_report, False),
    ("report in place of an existing file", "GET", "/real.stats", {}, 200, xml_report, False),
    ("directory without SetHandler", "GET", "/outside/seg.ts", {}, 200,
     lambda t, r: t.assertEqual(r.body, b"outside segment"), False),
    ("Location with SetHandler None", "GET", "/plain/page.html", {}, 200, served_file("plain/page.html"), False),
    ("Location with another handler", "GET", "/status/seg.ts", {}, 200, status_page, False),
    ("no mapped file name", "GET", "/nofile/seg.ts", {}, 404, None, False),
    ("no mapped file name, report type", "GET", "/nofile/r.stats", {}, 404, None, False),
]

# The protected server: a secret is set, no request below carries a credential
# unless it says so.
PROTECTED_ROWS = [
    ("unserved type refused before 404", "GET", "/page.html", {}, 401, None, False),
    ("unserved type with the token: 404", "GET", "/page.html", {"Cookie": "harnook=k3y"}, 404, None, False),
    ("missing file of unserved type", "GET", "/missing.html", {}, 401, None, False),
    ("b.ts goes through the check", "GET", "/a.b.ts", {}, 401, None, False),
    ("no dot goes through the check", "GET", "/playlist", {}, 401, None, False),
    ("playlist needs the token", "GET", "/stream.m3u8", {}, 401, None, False),
    ("segment served without any check", "GET", "/seg.ts", {}, 200, served_file("seg.ts"), True),
    ("report without any check", "GET", "/any.stats", {}, 200, xml_report, False),
]

# With the module off httpd answers everything, as if the module were absent.
DISABLED_ROWS = [
    ("segment", "GET", "/seg.ts", {}, 200, served_file("seg.ts"), False),
    ("missing segment: no wait", "GET", "/missing.ts", {}, 404, None, False),
    ("file named like a report", "GET", "/real.stats", {}, 200, served_file("real.stats"), False),
    ("report name without a file", "GET", "/any.stats", {}, 404, None, False),
    ("unserved type", "GET", "/page.html", {}, 200, served_file("page.html"), False),
    ("POST served by httpd's file handler", "POST", "/seg.ts", {"Content-Length": "0"}, 200,
     served_file("seg.ts"), False),
]


def listener_connections(h):
    resp = h.get("/count.stats")
    assert resp.status == 200, resp
    return int(ET.fromstring(resp.body).findtext("listener_connections"))


class DispatchLadder(HttpdTestCase):
    # httpd's own complaint about the method word "get" once the module declined it.
    allowed_log_lines = (r"AH00135: Invalid method in request (get|head|options) /seg\.ts",)

    def setUp(self):
        super().setUp()
        self.outside = Outside()
        self.addCleanup(self.outside.remove)

    def start(self, mpm, directives):
        return self.httpd(mpm=mpm, directives=directives + self.outside.directives(),
                          modules=["alias", "status", "lua"], files=FILES)

    def run_rows(self, h, rows, counting):
        for label, method, path, headers, status, check, registers in rows:
            with self.subTest(mpm=h.mpm, case=label):
                before = listener_connections(h) if counting else None
                mark = h.log_mark()
                # Well below the 30 s a segment wait would take.
                resp = h.get(path, method=method, headers=headers, timeout=20)
                traces = h.traces_since(mark)
                self.assertEqual(resp.status, status, (resp, traces))
                if check is not None:
                    check(self, resp)
                self.assertFalse([t for t in traces if t.startswith("segment wait ")], traces)
                registered = any(t.startswith("velloq object ") for t in traces)
                self.assertEqual(registered, registers, traces)
                if counting:
                    self.assertEqual(listener_connections(h) - before, 1 if registers else 0)
                if path.startswith("/nofile/"):
                    # the configuration really reaches the handler without a file name
                    self.assertIn("velloq declined no file name", traces)

    def test_enabled(self):
        for mpm in MPMS:
            h = self.start(mpm, "velloqEnabled On\n")
            self.run_rows(h, ENABLED_ROWS, counting=True)

    def test_protected(self):
        for mpm in MPMS:
            h = self.start(mpm, "velloqEnabled On\nvelloqProtected On\nvelloqHlsProtected On\n"
                                "velloqSecret k3y\n")
            self.run_rows(h, PROTECTED_ROWS, counting=True)

    def test_disabled(self):
        for mpm in MPMS:
            h = self.start(mpm, "")
            self.run_rows(h, DISABLED_ROWS, counting=False)


if __name__ == "__main__":
    unittest.main()
