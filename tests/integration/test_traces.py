"""The module's trace lines at debug levels 0, 1 and 2: exact labels and values
in order, the masks that stand for secrets and credentials, and what never
reaches the error log."""

import re
import threading
import time
import unittest

from velloq_httpd import HttpdTestCase

SECRET = "Pq7-secret-Zx"
TOKEN = "tok=" + SECRET

FILES = {
    "seg.ts": "segment",
    "stream.m3u8": "#EXTM3U\n",
    "stream.mpd": "<MPD/>",
    "page.html": "<p>page</p>",
    "playlist": "no dot",
    "site.beta/seg.ts": "dot in a directory",
    "plain/page.html": "<p>plain</p>",
    "plain/noext": "no content type",
}

FOREIGN = """
<Location /plain>
    SetHandler None
</Location>
<Location /status>
    SetHandler server-status
</Location>
"""


def protected(level, secret=SECRET):
    return ("velloqEnabled On\nvelloqDebug %s\nvelloqProtected On\nvelloqHlsProtected Off\n"
            "velloqCookie tok\nvelloqSecret %s\n" % (level, secret)) + FOREIGN


MASKED = ("dash using cookie ", "dash using authorization ", "Secret ")


def normalised(traces):
    """Traces with the value of each masked trace replaced by <mask>."""
    out = []
    for t in traces:
        for label in MASKED:
            if t.startswith(label):
                t = label + "<mask>"
        out.append(t)
    return out


def wait_then_fill(h, name, data, headers=None, needle="segment file found but empty ", mode=0o644,
                   settle=0.0):
    """Asks for a file that is empty at first and fills it once needle shows in
    the log (and settle seconds more), so that the module itself has to
    deliver it after waiting."""
    h.write(name, b"")
    mark = h.log_mark()
    result = {}

    def ask():
        try:
            result["response"] = h.get("/" + name, headers=headers, timeout=60)
        except Exception as e:
            result["error"] = e

    worker = threading.Thread(target=ask)
    worker.start()
    seen = h.wait_for_log(needle, timeout=60, mark=mark)
    time.sleep(settle)
    h.write(name, data, mode=mode)
    worker.join(70)
    if not seen:
        raise AssertionError("the request never reached its first check:\n" + h.error_log()[mark:])
    if "error" in result:
        raise result["error"]
    return result["response"], h.traces_since(mark)


class Levels(HttpdTestCase):
    # httpd refuses the method word "head" once the module has declined it.
    allowed_log_lines = (r"AH00135: Invalid method in request head /seg\.ts",)

    def rows(self, live):
        def f(name):
            return "velloq filename %s/%s" % (live, name)

        def ready(name):
            size = len(FILES[name])
            return ["segment file size %d  %s/%s" % (size, live, name), "velloq object %s/%s" % (live, name)]

        refused = ["authorization failure GET", "Cookie tok", "Secret <mask>"]
        # (label, method, path, headers, traces at a non-zero level)
        return [
            ("ready segment", "GET", "/seg.ts", {},
             [f("seg.ts"), "velloq filetype ts"] + ready("seg.ts")),
            ("report", "GET", "/r.stats", {},
             [f("r.stats"), "velloq filetype stats", "velloq stats %s/r.stats" % live]),
            ("report, lower-case method", "get", "/r.STATS", {},
             [f("r.STATS"), "velloq filetype STATS", "velloq stats %s/r.STATS" % live]),
            ("HLS not protected here", "GET", "/stream.m3u8", {},
             [f("stream.m3u8"), "velloq filetype m3u8", "dash protection check entry GET",
              "hls protection check not required GET"] + ready("stream.m3u8")),
            ("DASH with the token in Authorization", "GET", "/stream.mpd", {"Authorization": TOKEN},
             [f("stream.mpd"), "velloq filetype mpd", "dash protection check entry GET",
              "dash using authorization <mask>", "dash protection check success  GET"] + ready("stream.mpd")),
            ("DASH without credential", "GET", "/stream.mpd", {},
             [f("stream.mpd"), "velloq filetype mpd", "dash protection check entry GET",
              "dashcookie value missing GET"] + refused),
            ("DASH with a wrong cookie", "GET", "/stream.mpd", {"Cookie": "tok=wrong"},
             [f("stream.mpd"), "velloq filetype mpd", "dash protection check entry GET",
              "dash using cookie <mask>", "incorrect dashcookie value GET"] + refused),
            ("unserved type", "GET", "/page.html", {"Cookie": TOKEN},
             [f("page.html"), "velloq filetype html", "dash protection check entry GET",
              "dash using cookie <mask>", "dash protection check success  GET", "incorrect type html"]),
            ("no dot: empty type", "GET", "/playlist", {"Cookie": TOKEN},
             [f("playlist"), "velloq filetype ", "dash protection check entry GET",
              "dash using cookie <mask>", "dash protection check success  GET", "incorrect type "]),
            ("dot in a directory name", "GET", "/site.beta/seg.ts", {"Cookie": TOKEN},
             ["velloq filename %s/site.beta/seg.ts" % live, "velloq filetype beta/seg.ts",
              "dash protection check entry GET", "dash using cookie <mask>",
              "dash protection check success  GET", "incorrect type beta/seg.ts"]),
            ("HEAD", "HEAD", "/seg.ts", {}, ["velloq declined HEAD method velloq-handler"]),
            ("OPTIONS", "OPTIONS", "/seg.ts", {}, ["velloq declined OPTIONS method velloq-handler"]),
            ("lower-case head", "head", "/seg.ts", {}, ["velloq declined HEAD method velloq-handler"]),
            ("POST", "POST", "/seg.ts", {"Content-Length": "0"}, ["incorrect method POST"]),
            ("DELETE", "DELETE", "/stream.m3u8", {}, ["incorrect method DELETE"]),
            ("handler named by the content type", "GET", "/plain/page.html", {},
             ["velloq declined incorrect handler text/html"]),
            # httpd names no handler and no content type: the name is empty
            ("no handler, no content type", "GET", "/plain/noext", {},
             ["velloq declined incorrect handler "]),
            ("another module's handler", "GET", "/status/seg.ts", {},
             ["velloq declined incorrect handler server-status"]),
        ]

    def test_labels_and_values_in_order(self):
        for level in (0, 1, 2):
            h = self.httpd(directives=protected(level), modules=["status"], files=FILES)
            for label, method, path, headers, expected in self.rows(h.live):
                with self.subTest(level=level, case=label):
                    mark = h.log_mark()
                    resp = h.get(path, method=method, headers=headers, timeout=20)
                    self.assertLess(resp.status, 600)
                    # None of these requests reaches the chunked writer, so
                    # level 2 writes exactly what level 1 writes.
                    want = expected if level != 0 else []
                    self.assertEqual(normalised(h.traces_since(mark)), want)

    def test_level_zero_keeps_the_unconditional_traces(self):
        # httpd's own header dump at trace4 shows that the request has been
        # read; its first check follows at once and the next one only a second
        # later, so the file is filled half-way between. The module itself
        # writes nothing at level 0 until it fails.
        h = self.httpd(directives="velloqEnabled On\n", log_level="notice http:trace4", files=FILES)
        self.assertEqual(h.get("/seg.ts").status, 200)
        resp, traces = wait_then_fill(h, "locked.ts", b"unreadable", headers={"X-Velloq-Probe": "locked"},
                                      needle="X-Velloq-Probe: locked", mode=0o000, settle=0.5)
        self.assertEqual(resp.status, 404)
        self.assertEqual(traces, ["cannot open %s/locked.ts" % h.live])

    def test_disabled_declines_every_request(self):
        h = self.httpd(directives="velloqDebug 1\n" + FOREIGN, modules=["status"], files=FILES)
        for method, path in (("GET", "/seg.ts"), ("GET", "/r.stats"), ("GET", "/missing.ts"),
                             ("HEAD", "/seg.ts"), ("POST", "/stream.m3u8"), ("GET", "/page.html"),
                             ("GET", "/plain/page.html"), ("GET", "/status/seg.ts")):
            with self.subTest(method=method, path=path):
                mark = h.log_mark()
                h.get(path, method=method, headers={"Content-Length": "0"} if method == "POST" else {},
                      timeout=20)
                self.assertEqual(h.traces_since(mark), ["velloq declined not enabled"])


class Masks(HttpdTestCase):
    def masks(self, secret, cookies, authorizations):
        """The values the refusal and credential traces show for one secret."""
        h = self.httpd(directives=protected(1, secret), files=FILES)
        seen = {"Secret": set(), "dash using cookie": set(), "dash using authorization": set()}
        requests = [{}] + [{"Cookie": c} for c in cookies] + [{"Authorization": a} for a in authorizations]
        for headers in requests:
            mark = h.log_mark()
            self.assertIn(h.get("/stream.mpd", headers=headers).status, (401, 403))
            for t in h.traces_since(mark):
                for label in seen:
                    if t.startswith(label + " "):
                        value = t[len(label) + 1:]
                        for sent in [secret] + list(headers.values()):
                            self.assertNotIn(sent, value, t)
                        seen[label].add(value)
        return seen

    def test_masks_reveal_neither_text_nor_length(self):
        short = self.masks("Q", ["Zv", "tok=Xj"], ["Wk"])
        long = self.masks("Q" * 40 + "-much-longer", ["z" * 300 + "=1; tok=" + "y" * 200], ["B" * 500])
        for label in short:
            with self.subTest(label=label):
                # one fixed mask, whatever the secret or the header holds
                self.assertEqual(len(short[label]), 1, short)
                self.assertEqual(short[label], long[label])


class NothingSecretLogged(HttpdTestCase):
    # httpd itself dumps every request header at trace4; that is httpd's line,
    # not the module's, and the only place the values may appear.
    HTTPD_HEADER_DUMP = re.compile(r"\[http:trace4\] .*http_request\.c\(\d+\): \[client [^\]]*\]   \S+: ")

    def test_secret_and_credentials_stay_out_of_the_log(self):
        h = self.httpd(directives=protected(2).replace("velloqHlsProtected Off", "velloqHlsProtected On"),
                       log_level="trace8", modules=["status"], files=FILES)
        sent = [
            {"Cookie": TOKEN},
            {"Cookie": TOKEN + "; session=Hk3-session-Lw"},
            {"Cookie": "pref=Mv8-pref-Tq; " + TOKEN},
            {"Cookie": "tok=Rt5-wrong-Ys"},
            {"Authorization": TOKEN},
            {"Authorization": "Basic Yb2-basic-Nc=="},
            {"Cookie": "Jd4-cookie-Fe", "Authorization": "Ux6-auth-Ko"},
        ]
        for headers in sent:
            for path in ("/stream.m3u8", "/stream.mpd", "/page.html", "/seg.ts", "/r.infos"):
                self.assertLess(h.get(path, headers=headers).status, 500)
        # a playlist delivered by the module's own writer, verbose traces and all
        resp, traces = wait_then_fill(h, "late.m3u8", b"#EXTM3U late\n", headers={"Cookie": TOKEN})
        self.assertEqual((resp.status, resp.body), (200, b"#EXTM3U late\n"))
        self.assertTrue(any(t.startswith("Response Chunk Size ") for t in traces), traces)

        values = {SECRET} | {v for headers in sent for v in headers.values()}
        leaks = [line for line in h.error_log().splitlines()
                 if not self.HTTPD_HEADER_DUMP.search(line) and any(v in line for v in values)]
        self.assertEqual(leaks, [])
        # the module did trace these requests at length
        self.assertIn("dash using cookie", h.error_log())
        self.assertIn("dash using authorization", h.error_log())


if __name__ == "__main__":
    unittest.main()
