"""The access-token ladder in front of playlists, as one table of cases through
HTTP: each configuration is one httpd, each row one request with its expected
status and the ladder rung that decided it (traced at debug 1)."""

import re
import unittest

from velloq_httpd import HttpdTestCase

SECRET = "s3cr3t-Q"
TOKEN = "tok=" + SECRET

FILES = {
    "stream.m3u8": "#EXTM3U\n",
    "STREAM.M3U8": "#EXTM3U upper\n",
    "Mixed.M3u8": "#EXTM3U mixed\n",
    "stream.mpd": "<MPD/>",
    "STREAM.MPD": "<MPD upper/>",
    "page.html": "<p>page</p>",
    "seg.ts": "segment",
}

# Rung labels as the check traces them; the success label ends in a blank.
HLS_NOT_REQUIRED = "hls protection check not required"
NOT_REQUIRED = "dash protection check not required"
COOKIE_NONE = "dash protection check cookie is none"
SECRET_NONE = "dash protection check secret is none"
DEFAULT_SECRET = "dash protection check default secret"
MISSING = "dashcookie value missing"
TOO_LONG = "dashcookie size failure"
SUCCESS = "dash protection check success "
WRONG = "incorrect dashcookie value"
NO_CHECK = None  # segments and reports never meet the check

COOKIE = "Cookie"
AUTH = "Authorization"

# A cookie name and secret of 4093 characters together, and one more.
LONG_COOKIE = "c"
SECRET_4092 = "L" * 4092
SECRET_4093 = "L" * 4093


def cfg(protected="On", hls="On", cookie="tok", secret=SECRET):
    return {"protected": protected, "hls": hls, "cookie": cookie, "secret": secret}


# (configuration label, configuration, rows); a row is
# (label, path, headers, expected status, deciding rung).
CASES = [
    ("HLS and DASH protected", cfg(), [
        ("token alone", "/stream.m3u8", {COOKIE: TOKEN}, 200, SUCCESS),
        ("token, then another cookie", "/stream.m3u8", {COOKIE: TOKEN + "; other=1"}, 200, SUCCESS),
        ("another cookie, then the token", "/stream.m3u8", {COOKIE: "other=1; " + TOKEN}, 403, WRONG),
        ("token directly followed by more", "/stream.m3u8", {COOKIE: TOKEN + "xyz"}, 200, SUCCESS),
        ("token minus its last character", "/stream.m3u8", {COOKIE: TOKEN[:-1]}, 403, WRONG),
        ("cookie name in other case", "/stream.m3u8", {COOKIE: "TOK=" + SECRET}, 403, WRONG),
        ("secret in other case", "/stream.m3u8", {COOKIE: "tok=" + SECRET.upper()}, 403, WRONG),
        ("no equals sign", "/stream.m3u8", {COOKIE: "tok" + SECRET}, 403, WRONG),
        ("Authorization alone", "/stream.m3u8", {AUTH: TOKEN}, 200, SUCCESS),
        ("Authorization with a scheme word", "/stream.m3u8", {AUTH: "Bearer " + TOKEN}, 403, WRONG),
        ("Cookie without token hides Authorization", "/stream.m3u8",
         {COOKIE: "other=1", AUTH: TOKEN}, 403, WRONG),
        ("empty Cookie hides Authorization", "/stream.m3u8", {COOKIE: "", AUTH: TOKEN}, 403, WRONG),
        ("neither header", "/stream.m3u8", {}, 401, MISSING),
        ("HLS type in capitals", "/STREAM.M3U8", {}, 401, MISSING),
        ("HLS type in capitals, token", "/STREAM.M3U8", {COOKIE: TOKEN}, 200, SUCCESS),
        ("DASH without credential", "/stream.mpd", {}, 401, MISSING),
        ("DASH with token", "/stream.mpd", {COOKIE: TOKEN}, 200, SUCCESS),
        ("DASH with Authorization", "/stream.mpd", {AUTH: TOKEN}, 200, SUCCESS),
        ("unserved type, no credential", "/page.html", {}, 401, MISSING),
        ("unserved type, wrong token", "/page.html", {COOKIE: "tok=nope"}, 403, WRONG),
        ("unserved type, token: 404 after the check", "/page.html", {COOKIE: TOKEN}, 404, SUCCESS),
        ("segment is never checked", "/seg.ts", {}, 200, NO_CHECK),
        ("report is never checked", "/x.stats", {COOKIE: "tok=nope"}, 200, NO_CHECK),
    ]),
    ("only DASH protected", cfg(hls="Off"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, HLS_NOT_REQUIRED),
        ("HLS in capitals", "/STREAM.M3U8", {}, 200, HLS_NOT_REQUIRED),
        ("HLS in mixed case", "/Mixed.M3u8", {COOKIE: "tok=nope"}, 200, HLS_NOT_REQUIRED),
        ("DASH without credential", "/stream.mpd", {}, 401, MISSING),
        ("DASH in capitals, wrong token", "/STREAM.MPD", {COOKIE: "tok=nope"}, 403, WRONG),
        ("DASH with token", "/stream.mpd", {COOKIE: TOKEN}, 200, SUCCESS),
        ("unserved type", "/page.html", {}, 401, MISSING),
    ]),
    ("protection off, HLS flag on", cfg(protected="Off"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, NOT_REQUIRED),
        ("DASH without credential", "/stream.mpd", {}, 200, NOT_REQUIRED),
        ("unserved type", "/page.html", {}, 404, NOT_REQUIRED),
    ]),
    ("flag words other than on", cfg(protected="1", hls="yes"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, HLS_NOT_REQUIRED),
        ("DASH without credential", "/stream.mpd", {}, 200, NOT_REQUIRED),
    ]),
    ("secret none", cfg(secret="none"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, SECRET_NONE),
        ("DASH with a wrong cookie", "/stream.mpd", {COOKIE: "tok=nope"}, 200, SECRET_NONE),
    ]),
    ("default-secret marker", cfg(secret="HARNOOKDEFAULTKEY"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, DEFAULT_SECRET),
        ("DASH with a wrong cookie", "/stream.mpd", {COOKIE: "tok=nope"}, 200, DEFAULT_SECRET),
    ]),
    ("secret None is a real secret", cfg(secret="None"), [
        ("no credential", "/stream.m3u8", {}, 401, MISSING),
        ("tok=none", "/stream.m3u8", {COOKIE: "tok=none"}, 403, WRONG),
        ("tok=None", "/stream.m3u8", {COOKIE: "tok=None"}, 200, SUCCESS),
    ]),
    ("cookie none", cfg(cookie="none"), [
        ("HLS without credential", "/stream.m3u8", {}, 200, COOKIE_NONE),
        ("DASH without credential", "/stream.mpd", {}, 200, COOKIE_NONE),
    ]),
    ("default cookie name", cfg(cookie=None), [
        ("harnook token", "/stream.m3u8", {COOKIE: "harnook=" + SECRET}, 200, SUCCESS),
        ("other name", "/stream.m3u8", {COOKIE: TOKEN}, 403, WRONG),
    ]),
    ("nothing but the switches", cfg(cookie=None, secret=None), [
        ("HLS without credential", "/stream.m3u8", {}, 200, SECRET_NONE),
    ]),
    ("cookie and secret 4093 characters", cfg(cookie=LONG_COOKIE, secret=SECRET_4092), [
        ("token", "/stream.m3u8", {COOKIE: "c=" + SECRET_4092}, 200, SUCCESS),
        ("token minus its last character", "/stream.m3u8", {COOKIE: "c=" + SECRET_4092[:-1]}, 403, WRONG),
        ("no credential", "/stream.m3u8", {}, 401, MISSING),
    ]),
    ("cookie and secret 4094 characters", cfg(cookie=LONG_COOKIE, secret=SECRET_4093), [
        ("token", "/stream.m3u8", {COOKIE: "c=" + SECRET_4093}, 500, TOO_LONG),
        ("Authorization", "/stream.mpd", {AUTH: "anything"}, 500, TOO_LONG),
        ("no credential", "/stream.m3u8", {}, 401, MISSING),
    ]),
]


def directives(config):
    lines = ["velloqEnabled On", "velloqDebug 1",
             "velloqProtected %s" % config["protected"], "velloqHlsProtected %s" % config["hls"]]
    if config["cookie"] is not None:
        lines.append("velloqCookie %s" % config["cookie"])
    if config["secret"] is not None:
        lines.append("velloqSecret %s" % config["secret"])
    return "\n".join(lines) + "\n"


class AccessToken(HttpdTestCase):
    def test_ladder(self):
        for config_label, config, rows in CASES:
            h = self.httpd(directives=directives(config), files=FILES)
            for label, path, headers, status, rung in rows:
                with self.subTest(config=config_label, case=label):
                    mark = h.log_mark()
                    resp = h.get(path, headers=headers, timeout=20)
                    traces = h.traces_since(mark)
                    self.assertEqual(resp.status, status, traces)
                    if status == 200 and path[1:] in FILES:
                        self.assertEqual(resp.body, FILES[path[1:]].encode())
                    checks = [t for t in traces if t.startswith("dash protection check entry")]
                    if rung is NO_CHECK:
                        self.assertEqual(checks, [], traces)
                        continue
                    # One check per request, decided by exactly the expected rung.
                    self.assertEqual(checks, ["dash protection check entry GET"], traces)
                    entry = traces.index(checks[0])
                    decided = [t for t in traces[entry + 1:] if not t.startswith("dash using ")]
                    self.assertEqual(decided[0], rung + " GET", traces)
                    # Headers are read only once the check applies, and the one
                    # tested is traced by its name alone.
                    used = [re.match(r"dash using (cookie|authorization)( |$)", t).group(1)
                            for t in traces if t.startswith("dash using ")]
                    if rung in (SUCCESS, WRONG, TOO_LONG):
                        self.assertEqual(used, ["cookie" if COOKIE in headers else "authorization"], traces)
                    else:
                        self.assertEqual(used, [], traces)
                    for value in headers.values():
                        if value:
                            self.assertFalse([t for t in traces if value in t], traces)

if __name__ == "__main__":
    unittest.main()
