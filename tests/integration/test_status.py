"""The velloq-status handler in a real httpd: its three pages, counters that
every process shares, each wait outcome and token refusal counted once, access
left to Require, and output that promtool accepts."""

import json
import re
import threading
import time
import unittest

from velloq_httpd import Background, parse_xml_report
from status_support import STATUS_PATH, StatusTestCase, parse_metrics, promtool_check, status_location

SEGMENT = b"G" * 4096


def metrics(h, headers=None):
    r = h.get(STATUS_PATH + "?metrics", headers=headers)
    if r.status != 200:
        raise AssertionError("metrics answered %d" % r.status)
    return r


def json_report_listeners(h):
    r = h.get("/velloq.json")
    return json.loads(r.body)["velloq"]["source"]["listeners"]


class StatusPages(StatusTestCase):
    """What each query answers, on both MPMs."""

    def test_pages_and_methods(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n" + status_location(),
                               files={"seg.ts": SEGMENT})
                self.assertEqual(h.get("/seg.ts").status, 200)

                r = metrics(h)
                self.assertEqual(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8")
                self.assertEqual(r.header("Cache-Control"), "no-store")
                self.assertIn("Accept", r.header("Vary"))
                self.assertEqual(parse_metrics(r.text())["velloq_listeners"], 1)

                # OpenMetrics when asked for, by ?metrics or at the location
                # itself, the way Prometheus asks.
                scraper = {"Accept": "application/openmetrics-text;version=1.0.0,"
                                     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"}
                for path in (STATUS_PATH + "?metrics", STATUS_PATH, STATUS_PATH + "?metrics="):
                    r = h.get(path, headers=scraper)
                    self.assertEqual(r.status, 200, path)
                    self.assertTrue(r.header("Content-Type").startswith("application/openmetrics-text; version=1.0.0"))
                    self.assertTrue(r.text().endswith("# EOF\n"), path)
                    self.assertIn("# TYPE velloq_registrations counter\n", r.text())
                    self.assertIn("# TYPE velloq_build info\n", r.text())

                r = h.get(STATUS_PATH + "?json")
                self.assertEqual(r.header("Content-Type"), "application/json")
                data = json.loads(r.body)
                self.assertEqual(data["listeners"], 1)
                self.assertEqual([a["ip"].split(":")[0] for a in data["addresses"]], ["127.0.0.1"])

                r = h.get(STATUS_PATH)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                csp = r.header("Content-Security-Policy")
                nonce = re.search(r"script-src 'nonce-([^']+)'", csp).group(1)
                self.assertIn('<script nonce="%s">' % nonce, r.text())
                self.assertIn("default-src 'none'", csp)
                # A nonce is good for one response only.
                self.assertNotIn(nonce, h.get(STATUS_PATH).header("Content-Security-Policy"))

                head = h.get(STATUS_PATH + "?metrics", method="HEAD")
                self.assertEqual((head.status, head.body), (200, b""))
                post = h.get(STATUS_PATH + "?metrics", method="POST", headers={"Content-Length": "0"})
                self.assertEqual(post.status, 405)
                self.assertIn("GET", post.header("Allow"))
                self.assertEqual(h.get(STATUS_PATH + "?refresh=1").status, 404)

    def test_access_is_httpd_own_and_disabled_module_serves_nothing(self):
        h = self.httpd(directives="velloqEnabled On\n" + status_location("Require ip 192.0.2.1"))
        for path in (STATUS_PATH, STATUS_PATH + "?metrics", STATUS_PATH + "?json"):
            self.assertEqual(h.get(path).status, 403, path)
        off = self.httpd(directives="velloqEnabled Off\n" + status_location())
        self.assertEqual(off.get(STATUS_PATH + "?metrics").status, 404)

    def test_promtool_accepts_output(self):
        h = self.httpd(directives="velloqEnabled On\n" + status_location(), files={"seg.ts": SEGMENT})
        for n in range(5):
            h.get("/seg.ts", headers={"X-Forwarded-For": "10.1.0.%d" % n})
        rc, out = promtool_check(metrics(h).text())
        self.assertEqual(rc, 0, out)
        self.assertEqual(out.strip(), "", "promtool has lint findings")


class SharedCounters(StatusTestCase):
    """Every process adds to and reads the same counters."""

    def test_every_process_reports_the_same_numbers(self):
        identities = 48
        for mpm in ("prefork", "event"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n" + status_location(),
                               files={"seg.ts": SEGMENT})
                # Concurrent connections spread the requests over the processes.
                barrier = threading.Barrier(8)

                def client(k):
                    barrier.wait()
                    for n in range(k, identities, 8):
                        r = h.get("/seg.ts", headers={"X-Forwarded-For": "10.2.0.%d" % n})
                        assert r.status == 200, r
                workers = [Background(client, k) for k in range(8)]
                for w in workers:
                    w.result()
                pids = set(re.findall(r"seg\.ts HTTP/1\.1\" 200 \d+ pid=(\d+)", h.access_log()))
                # prefork gives each connection a process of its own; the event
                # MPM may keep so light a load within one of its two.
                if mpm == "prefork":
                    self.assertGreater(len(pids), 1, "the load reached one process only")

                before = parse_xml_report(h.get("/velloq.stats").body)
                scrapes = [parse_metrics(metrics(h).text()) for _ in range(12)]
                after = parse_xml_report(h.get("/velloq.stats").body)
                # A scrape changes nothing the reports show: only the second
                # report itself moved the connection count.
                self.assertEqual(after["connections"], before["connections"] + 1)
                self.assertEqual(after["listener_connections"], before["listener_connections"])
                for m in scrapes:
                    self.assertEqual(m["velloq_registrations_total"], identities)
                    self.assertEqual(m['velloq_requests_total{outcome="ready"}'], identities)
                    self.assertEqual(m['velloq_wait_duration_seconds_bucket{le="0.005"}'], identities)
                    self.assertEqual(m["velloq_listeners"], identities)
                    self.assertEqual(m["velloq_listener_peak"], identities)
                    self.assertEqual(m["velloq_table_slots_taken"], identities)
                    self.assertEqual(m["velloq_table_slots"], 512)
                    self.assertEqual(m["velloq_reports_total"], 1)
                self.assertEqual(json_report_listeners(h), identities)
                self.assertEqual(parse_metrics(metrics(h).text())["velloq_reports_total"], 3)

    def test_peak_kept_as_listeners_arrive(self):
        # Listeners that come and go between two reports: the reports' peak
        # does not see them (it is raised when a report is made), the
        # metrics' peak does.
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl 1\n" + status_location(),
                       files={"seg.ts": SEGMENT})
        for n in range(6):
            h.get("/seg.ts", headers={"X-Forwarded-For": "10.3.0.%d" % n})
        time.sleep(2.5)
        report = parse_xml_report(h.get("/velloq.stats").body)
        m = parse_metrics(metrics(h).text())
        self.assertEqual((report["listeners"], report["listener_peak"]), (0, 0))
        self.assertEqual((m["velloq_listeners"], m["velloq_listener_peak"]), (0, 6))
        self.assertGreaterEqual(float(m["velloq_table_start_time_seconds"]), 1.7e9)


class Restarts(StatusTestCase):
    """A restart starts the table and every counter again, and says when."""

    def test_counters_start_again_at_each_restart(self):
        h = self.httpd(directives="velloqEnabled On\n" + status_location(), files={"seg.ts": SEGMENT})
        for n in range(4):
            h.get("/seg.ts", headers={"X-Forwarded-For": "10.4.0.%d" % n})
        before = parse_metrics(metrics(h).text())
        self.assertEqual(before["velloq_registrations_total"], 4)
        for restart in (h.graceful, h.restart):
            with self.subTest(restart=restart.__name__):
                time.sleep(1.1)  # a start time of its own, to the microsecond at least
                restart()
                after = parse_metrics(metrics(h).text())
                self.assertEqual(after["velloq_registrations_total"], 0)
                self.assertEqual(after["velloq_listeners"], 0)
                self.assertEqual(after["velloq_listener_peak"], 0)
                self.assertGreater(after["velloq_table_start_time_seconds"],
                                   before["velloq_table_start_time_seconds"])
                h.get("/seg.ts", headers={"X-Forwarded-For": "10.4.1.1"})
                self.assertEqual(parse_metrics(metrics(h).text())["velloq_registrations_total"], 1)
                before = parse_metrics(metrics(h).text())


class OutcomesAndRefusals(StatusTestCase):
    """Each way a wait ends and each refusal lands in its own counter once."""

    def test_outcomes_histogram_and_refusals(self):
        h = self.httpd(mpm="prefork",
                       directives="velloqEnabled On\nvelloqDebug 1\nvelloqProtected On\n"
                                  "velloqHlsProtected On\nvelloqCookie tok\nvelloqSecret s3cret\n"
                                  + status_location(),
                       files={"ready.ts": SEGMENT, "live.m3u8": "#EXTM3U\n"})
        # Runs out its wait (30 checks, a second apart) while the rest goes on.
        deadline = Background(h.get, "/never.ts", timeout=120)
        waited = Background(h.get, "/late.ts", timeout=120)
        h.write_after_waits("late.ts", 2, SEGMENT)
        self.assertEqual(waited.result().status, 200)

        self.assertEqual(h.get("/ready.ts").status, 200)
        self.assertEqual(h.get("/live.m3u8", headers={"Cookie": "tok=s3cret"}).status, 200)
        statuses = [h.get("/live.m3u8", headers=hd).status
                    for hd in ({}, {"Cookie": "tok=wrong"}, {"Cookie": "tok=wrong2"}, {"Cookie": "x=1"})]
        self.assertEqual(statuses, [401, 403, 403, 403])

        r = deadline.result()
        self.assertEqual(r.status, 404)
        text = metrics(h).text()
        m = parse_metrics(text)
        self.assertEqual(m['velloq_requests_total{outcome="ready"}'], 2)
        self.assertEqual(m['velloq_requests_total{outcome="waited"}'], 1)
        self.assertEqual(m['velloq_requests_total{outcome="deadline"}'], 1)
        self.assertEqual(m['velloq_requests_total{outcome="refused"}'], 0)
        self.assertEqual(m['velloq_requests_total{outcome="gone"}'], 0)
        self.assertEqual(m["velloq_registrations_total"], 3)
        self.assertEqual(m['velloq_token_refusals_total{status="401"}'], 1)
        self.assertEqual(m['velloq_token_refusals_total{status="403"}'], 3)
        self.assertEqual(m['velloq_token_refusals_total{status="500"}'], 0)
        # The two ready requests waited nothing; the late one a few seconds;
        # the one that ran out about thirty.
        self.assertEqual(m["velloq_wait_duration_seconds_count"], 4)
        self.assertEqual(m['velloq_wait_duration_seconds_bucket{le="0.005"}'], 2)
        self.assertEqual(m['velloq_wait_duration_seconds_bucket{le="1.0"}'], 2)
        self.assertEqual(m['velloq_wait_duration_seconds_bucket{le="16.0"}'], 3)
        self.assertEqual(m['velloq_wait_duration_seconds_bucket{le="32.0"}'], 4)
        self.assertGreater(m["velloq_wait_duration_seconds_sum"], 30)
        self.assertLess(m["velloq_wait_duration_seconds_sum"], 45)
        rc, out = promtool_check(text)
        self.assertEqual(rc, 0, out)

        data = json.loads(h.get(STATUS_PATH + "?json").body)
        self.assertEqual(data["requests"], {"ready": 2, "waited": 1, "deadline": 1, "refused": 0, "gone": 0})
        self.assertEqual(data["token_refusals"], {"401": 1, "403": 3, "500": 0})


if __name__ == "__main__":
    unittest.main()
