"""The four listener reports through a real httpd: their exact bodies and
content types, the counters they keep, the peak and the totals as listeners
come and go, escaping of configured strings, and a full table."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from velloq_httpd import HttpdTestCase, parse_json_report, parse_xml_report, require_root

SEGMENT = b"\x47" + bytes(187) * 8
FILES = {"seg.ts": SEGMENT}

EMAIL = "ops@example.org"
HOST = "edge-1.example.net"
SERVER = "origin-7"
ORDINARY = ("velloqEnabled On\nvelloqEmail %s\nvelloqHost %s\nvelloqServer %s\n"
            % (EMAIL, HOST, SERVER))

XML_FORMS = {"stats": False, "infos": True}
JSON_FORMS = {"probe": False, "json": True}


def xml_lines(report, addresses):
    """The exact lines of an XML report with the values the report printed."""
    numbers = ["process", "started", "time", "uptime", "ttl", "connections", "stats",
               "listener_connections", "max_listeners", "listeners", "actual_average",
               "actual_total", "listener_peak", "running_average", "running_total"]
    lines = ["<velloq>"]
    lines += ["<%s>%s</%s>" % (t, report[t], t) for t in ("admin", "host", "location", "server",
                                                           "version")]
    lines += ["<%s>%d</%s>" % (t, report[t], t) for t in numbers]
    if addresses:
        lines.append("<addresses>")
        for slot in report["addresses"]:
            lines += ["<address>", "<ip>%s</ip>" % slot["ip"]]
            lines += ["<%s>%d</%s>" % (t, slot[t], t) for t in ("ctime", "ltime", "hits", "state")]
            lines.append("</address>")
        lines.append("</addresses>")
    lines.append("</velloq>")
    return "".join(line + "\n" for line in lines)


def served_by(h, path, timeout=20):
    """The pid the access log records for the one request of path; httpd
    writes the line after the response, so it is waited for."""
    pattern = re.compile(r'"GET %s HTTP/1\.1" \d+ \d+ pid=(\d+)$' % re.escape(path), re.M)
    deadline = time.time() + timeout
    while True:
        found = pattern.findall(h.access_log())
        if found or time.time() > deadline:
            return int(found[0]) if len(found) == 1 else found
        time.sleep(0.05)


def register(h, xff):
    r = h.get("/seg.ts", headers={"X-Forwarded-For": xff})
    if r.status != 200:
        raise AssertionError("segment answered %d" % r.status)


def infos(h):
    r = h.get("/r.infos")
    if r.status != 200:
        raise AssertionError("infos report answered %d" % r.status)
    return parse_xml_report(r.body)


class ReportFormsTest(HttpdTestCase):

    def setUp(self):
        require_root()
        super().setUp()

    def test_forms_on_an_empty_table(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                before_start = int(time.time())
                h = self.httpd(mpm=mpm, directives=ORDINARY, files=FILES)
                after_start = int(time.time())

                # Every report of any form counts once in stats and in
                # connections; nothing else happens, so the two stay equal.
                sequence = ["stats", "infos", "probe", "json", "STATS", "stats"]
                started = None
                for count, form in enumerate(sequence, start=1):
                    sent = int(time.time())
                    r = h.get("/now-%d.%s" % (count, form))
                    answered = int(time.time())
                    self.assertEqual(r.status, 200, form)
                    kind = form.lower()
                    if kind in JSON_FORMS:
                        self.assertEqual(r.header("Content-Type"), "text/json")
                        head = ('{"velloq":{"admin":"%s","host":"%s","location":"earth",'
                                '"source":{"listeners":0,"listener_peak":0,"max_listeners":512}}'
                                % (EMAIL, HOST))
                        tail = '}\n' if kind == "probe" else '\n,"addresses":[\n]}\n'
                        self.assertEqual(r.body.decode(), head + tail)
                        parse_json_report(r.body)
                        continue

                    self.assertEqual(r.header("Content-Type"), "text/xml")
                    report = parse_xml_report(r.body)
                    self.assertEqual(r.body.decode(), xml_lines(report, XML_FORMS[kind]))
                    self.assertEqual(report["addresses"], [] if XML_FORMS[kind] else None)
                    self.assertEqual(
                        {k: report[k] for k in ("admin", "host", "location", "server", "version",
                                                "ttl", "connections", "stats",
                                                "listener_connections", "max_listeners",
                                                "listeners", "actual_average", "actual_total",
                                                "listener_peak", "running_average",
                                                "running_total")},
                        {"admin": EMAIL, "host": HOST, "location": "earth", "server": SERVER,
                         "version": "VELLOQ-2.0.1a", "ttl": 60, "connections": count,
                         "stats": count, "listener_connections": 0, "max_listeners": 512,
                         "listeners": 0, "actual_average": 0, "actual_total": 0,
                         "listener_peak": 0, "running_average": 0, "running_total": 0})
                    self.assertTrue(before_start <= report["started"] <= after_start, report)
                    if started is not None:
                        self.assertEqual(report["started"], started)
                    started = report["started"]
                    self.assertTrue(sent <= report["time"] <= answered, report)
                    self.assertEqual(report["uptime"], report["time"] - report["started"])
                    # The process is the worker that wrote this report.
                    self.assertEqual(served_by(h, "/now-%d.%s" % (count, form)), report["process"])
                    self.assertIn(report["process"], h.children())


class ReportTotalsTest(HttpdTestCase):
    """Listeners, peak, totals and averages across the life of three
    listeners, checked in every report against the state the previous report
    left and the report's own time."""

    TTL = 2

    def setUp(self):
        require_root()
        super().setUp()

    def test_peak_holds_and_totals_follow_the_slots(self):
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl %d\n" % self.TTL, files=FILES)
        clients = ["192.0.2.%d" % i for i in (1, 2, 3)]
        for xff in clients:
            register(h, xff)
        second = int(time.time()) + 1
        while time.time() < second + 0.05:
            time.sleep(0.05)
        for xff in clients:
            register(h, xff)

        live_before = {xff + ":0": 1 for xff in clients}   # every registration leaves state 1
        peak = 0
        seen_rtotal_without_listeners = False
        deadline = time.time() + 40
        while True:
            report = infos(h)
            slots = report["addresses"]
            self.assertEqual(sorted(s["ip"] for s in slots), sorted(live_before))
            counted = [s for s in slots if live_before[s["ip"]] == 1]
            live = [s for s in counted if s["ltime"] + self.TTL >= report["time"]]
            rtotal = sum(s["ltime"] - s["ctime"] for s in counted)
            atotal = sum(s["ltime"] - s["ctime"] for s in live)
            peak = max(peak, len(live))
            self.assertEqual(
                {k: report[k] for k in ("listeners", "listener_peak", "running_total",
                                        "actual_total", "running_average", "actual_average",
                                        "uptime")},
                {"listeners": len(live), "listener_peak": peak, "running_total": rtotal,
                 "actual_total": atotal, "running_average": rtotal // peak,
                 "actual_average": atotal // len(live) if live else 0,
                 "uptime": report["time"] - report["started"]},
                report)
            for s in slots:
                self.assertEqual(s["state"], 1 if s in live else 0, s)
            live_before = {s["ip"]: s["state"] for s in slots}
            if not live:
                # The pass that expires a listener still counts it in the
                # running total, divided by the peak and not by nobody.
                seen_rtotal_without_listeners |= rtotal > 0
                if rtotal == 0:
                    break
            self.assertLess(time.time(), deadline, "listeners never expired")
            time.sleep(0.25)

        self.assertEqual(peak, 3)
        self.assertEqual(report["listener_peak"], 3)
        probe = parse_json_report(h.get("/r.probe").body)
        self.assertEqual(probe["velloq"]["source"],
                         {"listeners": 0, "listener_peak": 3, "max_listeners": 512})
        # Every slot was seen in two different seconds, so the pass that
        # expired the last of them had a running total and no listeners.
        self.assertTrue(seen_rtotal_without_listeners)


class EscapingTest(HttpdTestCase):

    HOST = 'edge "one" <two> & three'
    LOCATION = "O'Neil\\yard>"

    def setUp(self):
        require_root()
        super().setUp()

    def test_configured_strings_survive_both_forms(self):
        directives = ('velloqEnabled On\nvelloqHost "edge \\"one\\" <two> & three"\n'
                      "velloqLocation O'Neil\\yard>\nvelloqEmail %s\nvelloqServer %s\n"
                      % (EMAIL, SERVER))
        h = self.httpd(directives=directives, files=FILES)
        register(h, "192.0.2.1")
        for form in ("stats", "infos"):
            with self.subTest(form):
                r = h.get("/r.%s" % form)
                self.assertEqual(r.status, 200)
                report = parse_xml_report(r.body)
                self.assertEqual(report["host"], self.HOST)
                self.assertEqual(report["location"], self.LOCATION)
                self.assertIn(b"<admin>%s</admin>\n" % EMAIL.encode(), r.body)
                self.assertIn(b"<server>%s</server>\n" % SERVER.encode(), r.body)
        for form in ("probe", "json"):
            with self.subTest(form):
                r = h.get("/r.%s" % form)
                self.assertEqual(r.status, 200)
                report = parse_json_report(r.body)["velloq"]
                self.assertEqual(report["host"], self.HOST)
                self.assertEqual(report["location"], self.LOCATION)
                self.assertIn(b'{"velloq":{"admin":"%s","host":"' % EMAIL.encode(), r.body)


class NotUtf8Test(HttpdTestCase):
    """Configured text that is not UTF-8 (a configuration saved in Latin-1, a
    stray encoded surrogate) is replaced in both forms, so each still parses;
    UTF-8 text passes unchanged. Python's own decoder, with U+FFFD for each
    ill-formed span, is the measure of what the reports must show."""

    CONFIGURED = {
        "velloqHost": b"caf\xe9 cr\xe8me",                   # Latin-1
        "velloqLocation": b"Z\xc3\xbcrich \xe6\x9d\xb1 \xf0\x9f\x93\xba",  # UTF-8 as it is
        "velloqEmail": b"ops\xc0\xaf\xed\xa0\x80@example.org",  # overlong "/", surrogate
        "velloqServer": b"origin\xe2\x82",                     # truncated at the end
    }

    def setUp(self):
        require_root()
        super().setUp()

    def test_ill_formed_text_is_replaced_in_both_forms(self):
        # The configuration proper is text; the raw bytes go in a file it includes.
        folder = tempfile.mkdtemp(prefix="velloq-bytes-")
        self.addCleanup(shutil.rmtree, folder, True)
        included = os.path.join(folder, "bytes.conf")
        with open(included, "wb") as f:
            for name, value in self.CONFIGURED.items():
                f.write(b'%s "%s"\n' % (name.encode(), value))
        os.chmod(folder, 0o755)
        h = self.httpd(directives="velloqEnabled On\nInclude %s\n" % included, files=FILES)
        register(h, "192.0.2.1")
        shown = {name: value.decode("utf-8", "replace") for name, value in self.CONFIGURED.items()}
        self.assertEqual(shown["velloqLocation"], "Z\u00fcrich \u6771 \U0001f4fa")
        self.assertEqual(shown["velloqServer"], "origin\ufffd")

        for form in ("stats", "infos"):
            with self.subTest(form):
                r = h.get("/r.%s" % form)
                self.assertEqual(r.status, 200)
                r.body.decode("utf-8")
                report = parse_xml_report(r.body)
                self.assertEqual(report["host"], shown["velloqHost"])
                self.assertEqual(report["location"], shown["velloqLocation"])
                self.assertEqual(report["admin"], shown["velloqEmail"])
                self.assertEqual(report["server"], shown["velloqServer"])
                self.assertIn(b"<location>" + self.CONFIGURED["velloqLocation"] + b"</location>\n", r.body)
        for form in ("probe", "json"):
            with self.subTest(form):
                r = h.get("/r.%s" % form)
                self.assertEqual(r.status, 200)
                report = json.loads(r.body.decode("utf-8"))["velloq"]
                self.assertEqual(report["host"], shown["velloqHost"])
                self.assertEqual(report["location"], shown["velloqLocation"])
                self.assertEqual(report["admin"], shown["velloqEmail"])
                self.assertIn(b'"location":"' + self.CONFIGURED["velloqLocation"] + b'"', r.body)


class FullTableReportTest(HttpdTestCase):

    def setUp(self):
        require_root()
        super().setUp()

    def test_all_512_slots_are_counted_and_listed(self):
        h = self.httpd(directives="velloqEnabled On\n", files=FILES)
        addresses = ["10.2.%d.%d" % (i // 256, i % 256) for i in range(512)]
        with ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(lambda a: register(h, a), addresses))
        expected = sorted(a + ":0" for a in addresses)

        xml = infos(h)
        self.assertEqual(sorted(s["ip"] for s in xml["addresses"]), expected)
        self.assertTrue(all((s["hits"], s["state"]) == (1, 1) for s in xml["addresses"]))
        self.assertEqual((xml["listeners"], xml["listener_peak"], xml["max_listeners"]),
                         (512, 512, 512))

        stats = parse_xml_report(h.get("/r.stats").body)
        self.assertEqual((stats["listeners"], stats["listener_connections"]), (512, 512))

        js = parse_json_report(h.get("/r.json").body)
        self.assertEqual(sorted(a["ip"] for a in js["addresses"]), expected)
        self.assertEqual(js["velloq"]["source"],
                         {"listeners": 512, "listener_peak": 512, "max_listeners": 512})
        # One slot object per line after the opening line of the list.
        body = h.get("/r.json").body.decode()
        self.assertEqual(body.count("\n{\"ip\":"), 512)


if __name__ == "__main__":
    unittest.main()
