"""Signed access tokens (velloqToken signed) through real httpd, event and
prefork: one table of requests with tokens minted by scripts/velloq-token's
own rule, each with its status and the verdict the check traced; the
refusals as the metrics count them; key rotation across graceful restarts;
segments under velloqTokenSegments; and the configurations that must not
start. Keys are files readable by root alone: the workers, www-data, could
not read them, so the parent read them."""

import os
import re
import runpy
import shutil
import subprocess
import tempfile
import time
import types
import unittest

from status_support import STATUS_PATH, parse_metrics, status_location
from velloq_httpd import Httpd, HttpdTestCase, require_root

HERE = os.path.dirname(os.path.abspath(__file__))
MINTER = os.path.join(HERE, "..", "..", "scripts", "velloq-token")


def load_minter():
    # The command has no .py suffix: run its file for its functions alone.
    return types.SimpleNamespace(**runpy.run_path(MINTER, run_name="velloq_token"))


minter = load_minter()

FILES = {
    "ch1/stream.m3u8": "#EXTM3U\n#ch1\n",
    "ch1/stream.mpd": "<MPD/>",
    "ch1/seg-00001.ts": "segment-1",
    "ch10/stream.m3u8": "#EXTM3U\n#ch10\n",
}
CURRENT = b"current-key-" + b"c" * 40 + b"\n"
PREVIOUS = b"previous-key-" + b"p" * 40 + b"\n"

VALID = "signed token valid"
MISSING = "signed token missing"
EXPIRED = "signed token expired"
EARLY = "signed token not yet valid"
PREFIX = "signed token wrong prefix"
ADDRESS = "signed token wrong address"
SIGNATURE = "signed token bad signature"
KEY = "signed token unknown key"
MALFORMED = "signed token malformed"
NO_CHECK = None


def key_dir(test):
    """Key files that only root may read, outside anything httpd serves."""
    require_root()
    d = tempfile.mkdtemp(prefix="velloq-keys-")
    test.addCleanup(shutil.rmtree, d, True)
    paths = {}
    for name, data in (("current", CURRENT), ("previous", PREVIOUS), ("short", b"0123456789\n")):
        path = os.path.join(d, name + ".key")
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        paths[name] = path
    return paths


def token(key=CURRENT, key_id="k2", prefix="/ch1", start=-5, expires=60, address=""):
    now = int(time.time())
    return minter.mint(key.rstrip(), key_id, prefix, now + start, now + expires, address)


def signed_directives(keys, extra=""):
    return "\n".join([
        "velloqEnabled On", "velloqDebug 1", "velloqProtected On", "velloqHlsProtected On",
        "velloqToken signed", "velloqTokenKey k2 " + keys["current"],
        "velloqTokenKey k1 " + keys["previous"], extra]) + "\n" + status_location("Require all granted")


def rows():
    """(label, path, query, headers, status, verdict); query and Cookie
    carry the token under velloqCookie's name, harnook by default."""
    fresh = token()
    tampered = fresh[:-3] + ("AAA" if fresh[-3:] != "AAA" else "BBB")
    return [
        ("no token", "/ch1/stream.m3u8", None, {}, 401, MISSING),
        ("fresh token in the query", "/ch1/stream.m3u8", fresh, {}, 200, VALID),
        ("fresh token for DASH", "/ch1/stream.mpd", fresh, {}, 200, VALID),
        ("fresh token in a cookie", "/ch1/stream.m3u8", None, {"Cookie": "sid=1; harnook=" + fresh}, 200, VALID),
        ("expired token", "/ch1/stream.m3u8", token(start=-120, expires=-1), {}, 403, EXPIRED),
        ("not yet valid", "/ch1/stream.m3u8", token(start=30), {}, 403, EARLY),
        ("/ch1 does not grant /ch10/", "/ch10/stream.m3u8", fresh, {}, 403, PREFIX),
        ("the file itself as prefix", "/ch1/stream.m3u8", token(prefix="/ch1/stream.m3u8"), {}, 200, VALID),
        ("bound to this client", "/ch1/stream.m3u8", token(address="127.0.0.1"), {}, 200, VALID),
        ("bound to another client", "/ch1/stream.m3u8", token(address="10.9.9.9"), {}, 403, ADDRESS),
        ("X-Forwarded-For is not believed", "/ch1/stream.m3u8", token(address="10.9.9.9"),
         {"X-Forwarded-For": "10.9.9.9"}, 403, ADDRESS),
        ("tampered signature", "/ch1/stream.m3u8", tampered, {}, 403, SIGNATURE),
        ("signed with an unknown key", "/ch1/stream.m3u8", token(key=b"some-other-key-0123456789"), {}, 403,
         SIGNATURE),
        ("other key id", "/ch1/stream.m3u8", token(key_id="k9"), {}, 403, KEY),
        ("previous key", "/ch1/stream.m3u8", token(key=PREVIOUS, key_id="k1"), {}, 200, VALID),
        ("previous key under the current id", "/ch1/stream.m3u8", token(key=PREVIOUS), {}, 403, SIGNATURE),
        ("garbage", "/ch1/stream.m3u8", "not-a-token", {}, 403, MALFORMED),
        ("the shared secret form", "/ch1/stream.m3u8", None, {"Cookie": "harnook=s3cret"}, 403, MALFORMED),
        ("segments are not checked", "/ch1/seg-00001.ts", None, {}, 200, NO_CHECK),
    ]


class SignedTokens(HttpdTestCase):
    def check_table(self, mpm):
        keys = key_dir(self)
        h = self.httpd(mpm=mpm, directives=signed_directives(keys), files=FILES)
        refused = {401: 0, 403: 0}
        sent = []
        for label, path, query, headers, status, verdict in rows():
            with self.subTest(mpm=mpm, case=label):
                target = path if query is None else path + "?a=1&harnook=" + query
                sent += [query] if query else []
                sent += [v.split("harnook=")[1] for k, v in headers.items() if k == "Cookie"]
                mark = h.log_mark()
                r = h.get(target, headers=headers, timeout=20)
                traces = h.traces_since(mark)
                self.assertEqual(r.status, status, traces)
                if status == 200:
                    self.assertEqual(r.body, FILES[path[1:]].encode())
                if status in refused:
                    refused[status] += 1
                decided = [t for t in traces if t.startswith("signed token ") and not t.startswith("signed token in ")]
                if verdict is NO_CHECK:
                    self.assertEqual(decided, [], traces)
                else:
                    self.assertEqual(decided, [verdict + " GET"], traces)
        metrics = parse_metrics(h.get(STATUS_PATH + "?metrics").text())
        for status, count in refused.items():
            self.assertEqual(metrics['velloq_token_refusals_total{status="%d"}' % status], count)
        h.stop()
        # Neither a token nor a key reaches the error log.
        log = h.error_log()
        for secret in sent + [CURRENT.strip().decode(), PREVIOUS.strip().decode()]:
            self.assertNotIn(secret, log)
            self.assertNotIn(secret.rsplit(".", 1)[-1], log)

    def test_event(self):
        self.check_table("event")

    def test_prefork(self):
        self.check_table("prefork")

    def test_minter_command(self):
        """The command prints name=token that the module takes as it is."""
        keys = key_dir(self)
        h = self.httpd(directives=signed_directives(keys), files=FILES)
        out = subprocess.run([MINTER, "--key-file", keys["current"], "--key-id", "k2", "--prefix", "/ch1",
                              "--ttl", "30", "--address", "127.0.0.1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout.decode()
        self.assertRegex(out, r"^harnook=k2\.\d+\.\d+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}\n$")
        self.assertEqual(h.get("/ch1/stream.m3u8?" + out.strip()).status, 200)
        self.assertEqual(h.get("/ch10/stream.m3u8?" + out.strip()).status, 403)
        bad = subprocess.run([MINTER, "--key-file", keys["short"], "--prefix", "/ch1", "--ttl", "30"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotEqual(bad.returncode, 0)
        self.assertEqual(bad.stdout, b"")

    def test_rotation_across_graceful_restarts(self):
        """A new key comes in as the current one with the old one kept as the
        previous; tokens of both work until the old key is dropped."""
        keys = key_dir(self)
        one_key = lambda first: "\n".join([
            "velloqEnabled On", "velloqProtected On", "velloqHlsProtected On", "velloqToken signed",
            "velloqTokenKey %s %s" % first]) + "\n"
        h = self.httpd(mpm="prefork", directives=one_key(("k1", keys["previous"])), files=FILES)
        old = token(key=PREVIOUS, key_id="k1")
        new = token(key=CURRENT, key_id="k2")
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + old).status, 200)
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + new).status, 403)
        h.directives = signed_directives(keys)
        h.prepare()
        h.graceful()
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + old).status, 200)
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + new).status, 200)
        h.directives = one_key(("k2", keys["current"]))
        h.prepare()
        h.graceful()
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + old).status, 403)
        self.assertEqual(h.get("/ch1/stream.m3u8?harnook=" + new).status, 200)

    def test_segments_checked_when_asked(self):
        keys = key_dir(self)
        h = self.httpd(directives=signed_directives(keys, "velloqTokenSegments On"), files=FILES)
        fresh = token()
        for label, headers, query, status in (
                ("no token", {}, None, 401),
                ("cookie", {"Cookie": "harnook=" + fresh}, None, 200),
                ("query", {}, fresh, 200),
                ("expired cookie", {"Cookie": "harnook=" + token(start=-60, expires=-1)}, None, 403),
                ("other stream's token", {"Cookie": "harnook=" + token(prefix="/ch10")}, None, 403)):
            with self.subTest(case=label):
                path = "/ch1/seg-00001.ts" + ("?harnook=" + query if query else "")
                self.assertEqual(h.get(path, headers=headers).status, status)

    def test_configurations_that_do_not_start(self):
        keys = key_dir(self)
        base = "velloqEnabled On\nvelloqProtected On\n"
        for label, directives, message in (
                ("signed without a key", base + "velloqToken signed\n", "velloqToken signed needs a key"),
                ("unknown form", base + "velloqToken jwt\n", "velloqToken takes secret"),
                ("missing key file", base + "velloqTokenKey k1 /nonexistent/velloq.key\n", "cannot read the key file"),
                ("short key", base + "velloqTokenKey k1 %s\n" % keys["short"], "shorter than 16 bytes"),
                ("bad key id", base + "velloqTokenKey k.1 %s\n" % keys["current"], "is no key id"),
                ("same id twice", base + "velloqTokenKey k1 %s\nvelloqTokenKey k1 %s\n"
                 % (keys["current"], keys["previous"]), "given twice"),
                ("three keys", base + "velloqTokenKey a %s\nvelloqTokenKey b %s\nvelloqTokenKey c %s\n"
                 % (keys["current"], keys["previous"], keys["current"]), "twice at most"),
                ("segments flag word", base + "velloqTokenSegments yes\n", "takes On or Off")):
            with self.subTest(case=label):
                h = Httpd(directives=directives)
                try:
                    rc, out = h.syntax_check()
                finally:
                    h.cleanup()
                self.assertNotEqual(rc, 0, out)
                self.assertIn(message, out)
                self.assertNotIn("c" * 40, out)


if __name__ == "__main__":
    unittest.main()
