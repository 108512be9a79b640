"""The module's directives as httpd reads them: defaults, flag words,
numbers, one global record across server sections, and what httpd refuses."""

import tempfile
import unittest
import xml.etree.ElementTree as ET

from test_traces import wait_then_fill
from velloq_httpd import Httpd, HttpdTestCase, free_port, raw_request

# Help texts exactly as httpd shows them as usage text, trailing blanks included.
HELP = {
    "velloqEnabled": "Enable or disable Velloq Module",
    "velloqDebug": "The Server is in Debug mode ",
    "velloqProtected": "The Server Requires Access Token Cookie for DASH",
    "velloqHlsProtected": "The Server Requires Access Token Cookie for HLS",
    "velloqTtl": "The Server TTL for Information Discarding. ",
    "velloqHost": "The Server Hostname ",
    "velloqEmail": "The Server Email ",
    "velloqLocation": "The Server Location ",
    "velloqServer": "The Origen Server Retry Sleep ",
    "velloqCookie": "The Server Access Token Cookie Name ",
    "velloqSecret": "The Server Access Token Cookie Secret ",
    "velloqMaxWaiters": "Requests that may wait for a file at once in the server: auto, off or a number",
    "velloqConnectionAddress":
        "On: the listener is the connection's address (as mod_remoteip leaves it), not X-Forwarded-For",
}

# The traces of the chunked writer that need a level above 1.
VERBOSE_LABELS = ("Response Transfer-Encoding", "Response Chunk Size", "apr_file_read",
                  "Cached Object delivery")


def xml_report(h, path="/r.stats", port=None):
    """The XML report as a dict of its top-level elements."""
    resp = raw_request(h.port if port is None else port, "GET", path)
    if resp.status != 200 or resp.header("Content-Type") != "text/xml":
        raise AssertionError("no XML report at %s: %d %r %r" % (path, resp.status, resp.headers, resp.body))
    root = ET.fromstring(resp.body)
    return {child.tag: (child.text or "") for child in root}


class Defaults(HttpdTestCase):
    def test_loaded_without_directives_is_disabled(self):
        h = self.httpd(files={"real.stats": "the file itself\n", "seg.ts": "0123456789"})
        # httpd answers: the file as it is, and 404 for a report name without file.
        resp = h.get("/real.stats")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, b"the file itself\n")
        self.assertNotEqual(resp.header("Content-Type"), "text/xml")
        self.assertEqual(h.get("/any.stats").status, 404)
        resp = h.get("/seg.ts")
        self.assertEqual((resp.status, resp.header("Content-Length"), resp.body), (200, "10", b"0123456789"))
        # Trace level 0: nothing but the unconditional traces, and none was due.
        self.assertEqual(h.traces(), [])

    def test_enabled_alone_shows_the_built_in_values(self):
        # Protection switched on without a secret: the default secret "none" keeps it off.
        h = self.httpd(directives="velloqEnabled On\nvelloqProtected On\nvelloqHlsProtected On\n",
                       files={"stream.m3u8": "#EXTM3U\n", "stream.mpd": "<MPD/>", "page.html": "<p>"})
        report = xml_report(h)
        self.assertEqual(report["ttl"], "60")
        self.assertEqual(report["location"], "earth")
        self.assertEqual(report["host"], "localhost")
        self.assertEqual(report["server"], "localhost")
        self.assertEqual(report["admin"], "webmaster@localhost")
        self.assertEqual(report["version"], "VELLOQ-2.0.1a")
        self.assertEqual(report["max_listeners"], "512")
        self.assertEqual(h.get("/stream.m3u8").body, b"#EXTM3U\n")
        self.assertEqual(h.get("/stream.mpd").body, b"<MPD/>")
        self.assertEqual(h.get("/page.html").status, 404)
        self.assertEqual(h.traces(), [])


class Parsing(HttpdTestCase):
    def test_flag_words(self):
        cases = [
            ("on", True), ("On", True), ("ON", True), ("oN", True),
            ("1", False), ("yes", False), ("true", False), ("off", False), ("Enabled", False),
        ]
        for word, enabled in cases:
            with self.subTest(word=word):
                h = self.httpd(directives="velloqEnabled %s\n" % word)
                resp = h.get("/any.stats")
                if enabled:
                    self.assertEqual((resp.status, resp.header("Content-Type")), (200, "text/xml"))
                else:
                    self.assertEqual(resp.status, 404, "httpd should answer, not the module")

    def test_ttl_is_read_as_atoi_reads_it(self):
        # The report prints the stored value's low 32 bits unsigned.
        cases = [
            ("90s", "90"),
            ("abc", "0"),
            ("-5", "4294967291"),
            ("+7", "7"),
            ('" 42"', "42"),
            ("0x10", "0"),
            ("12.9", "12"),
            # beyond 32 bits the value saturates rather than wrapping
            ("99999999999", "2147483647"),
        ]
        for arg, shown in cases:
            with self.subTest(arg=arg):
                h = self.httpd(directives="velloqEnabled On\nvelloqTtl %s\n" % arg)
                self.assertEqual(xml_report(h)["ttl"], shown)

    def test_debug_minus_one_is_ordinary_level_only(self):
        # -1 counts as on for the ordinary traces; only a level above 1 adds
        # the chunked writer's verbose ones. 2 is the contrast that shows the
        # request below does reach them.
        for level, verbose in (("-1", False), ("2", True)):
            with self.subTest(level=level):
                h = self.httpd(directives="velloqEnabled On\nvelloqDebug %s\n" % level)
                resp, traces = wait_then_fill(h, "late.ts", b"late bytes")
                self.assertEqual((resp.status, resp.body), (200, b"late bytes"))
                path = h.live + "/late.ts"
                self.assertIn("velloq filetype ts", traces)
                self.assertIn("segment final wait over must send  " + path, traces)
                self.assertIn("Cached Object " + path, traces)
                found = [t for t in traces if t.startswith(VERBOSE_LABELS)]
                if verbose:
                    self.assertTrue(any(t.startswith("Response Chunk Size ") for t in found), traces)
                else:
                    self.assertEqual(found, [])


class OneGlobalRecord(HttpdTestCase):
    """Every setter writes the one record, whichever section it stands in."""

    def vhost_config(self, first_vhost, second_vhost, before="", after=""):
        self.ports = [free_port(), free_port()]
        return """
Listen 127.0.0.1:{p2}
Listen 127.0.0.1:{p3}
velloqEnabled On
{before}
<VirtualHost 127.0.0.1:{p2}>
    ServerName alpha.example
{first}
</VirtualHost>
<VirtualHost 127.0.0.1:{p3}>
    ServerName beta.example
{second}
</VirtualHost>
{after}
""".format(p2=self.ports[0], p3=self.ports[1], before=before, after=after,
           first=first_vhost, second=second_vhost)

    def test_last_occurrence_wins_in_every_server(self):
        directives = self.vhost_config(
            before="velloqLocation main-first\nvelloqTtl 11\n",
            first_vhost="velloqLocation alpha\nvelloqHost alpha.example\nvelloqTtl 22\n",
            second_vhost="velloqLocation beta\nvelloqEmail ops@beta.example\n",
            after="velloqServer origin-last\n")
        h = self.httpd(directives=directives)
        want = {"location": "beta", "host": "alpha.example", "ttl": "22",
                "admin": "ops@beta.example", "server": "origin-last"}
        for name, port in (("main server", h.port), ("alpha", self.ports[0]), ("beta", self.ports[1])):
            with self.subTest(server=name):
                report = xml_report(h, port=port)
                self.assertEqual({k: report[k] for k in want}, want)

    def test_a_later_virtual_host_switches_the_module_off_everywhere(self):
        directives = self.vhost_config(first_vhost="velloqEnabled On\n", second_vhost="velloqEnabled off\n")
        h = self.httpd(directives=directives)
        for name, port in (("main server", h.port), ("alpha", self.ports[0]), ("beta", self.ports[1])):
            with self.subTest(server=name):
                self.assertEqual(raw_request(port, "GET", "/any.stats").status, 404)


class Refusals(HttpdTestCase):
    # httpd logs a per-directory file it cannot read at alert level.
    allowed_log_lines = (r"\.htaccess: velloqSecret not allowed here",)

    def test_well_formed_configuration_is_accepted(self):
        values = {"velloqTtl": "30", "velloqMaxWaiters": "auto"}
        directives = "".join("%s %s\n" % (name, values.get(name, "On")) for name in HELP)
        h = Httpd(directives=directives)
        self.addCleanup(h.cleanup)
        rc, out = h.syntax_check()
        self.assertEqual(rc, 0, out)
        self.assertIn("Syntax OK", out)

    def test_argument_count_refused_with_help_text(self):
        # An empty quoted argument counts as none: httpd refuses it, so an empty
        # secret cannot be configured at all.
        for name, help_text in HELP.items():
            for args in ("", '""', "a b"):
                with self.subTest(directive=name, args=args):
                    h = Httpd(directives="%s %s\n" % (name, args))
                    try:
                        rc, out = h.syntax_check()
                    finally:
                        h.cleanup()
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("\n%s takes one argument, %s\n" % (name, help_text), out)

    def test_refused_inside_per_directory_sections(self):
        # httpd names the directive and the section; for a refusal by context
        # it shows no usage text, whatever the directive's help says.
        cases = [
            ("velloqSecret", "<Directory /srv/live>", "</Directory>", "<Directory>"),
            ("velloqEnabled", "<Location /live>", "</Location>", "<Location>"),
            ("velloqTtl", '<Files "*.ts">', "</Files>", "<Files>"),
            ("velloqCookie", '<DirectoryMatch "^/srv">', "</DirectoryMatch>", "<DirectoryMatch>"),
        ]
        for name, opening, closing, context in cases:
            with self.subTest(directive=name, section=context):
                h = Httpd(directives="%s\n    %s x\n%s\n" % (opening, name, closing))
                try:
                    rc, out = h.syntax_check()
                finally:
                    h.cleanup()
                self.assertNotEqual(rc, 0, out)
                self.assertIn("%s not allowed in %s context" % (name, context), out)

    def test_refused_in_a_per_directory_file(self):
        extra = '<Directory "%s/velloq-it-*/live/restricted">\n    AllowOverride All\n</Directory>\n' % (
            tempfile.gettempdir())
        h = self.httpd(directives="velloqEnabled On\n", extra=extra,
                       files={"restricted/.htaccess": "velloqSecret x\n", "restricted/seg.ts": "abc",
                              "open/seg.ts": "abc"})
        self.assertEqual(h.get("/restricted/seg.ts").status, 500)
        self.assertIn("velloqSecret not allowed here", h.error_log())
        self.assertEqual(h.get("/open/seg.ts").body, b"abc")


if __name__ == "__main__":
    unittest.main()
