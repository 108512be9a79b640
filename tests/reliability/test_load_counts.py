"""Exact listener counts under load, across worker processes and threads.

Many clients register a known set of identities over ready segments and
playlists while other clients read every report form. Every registration
sent must be counted exactly once, in the slot of its identity, and every
report must show one consistent state of the table.
"""

import re
import threading
import unittest

from reliability import (HttpdTestCase, agent_hash, parse_json_report, parse_xml_report,
                         raw_request, require_root, scale, xml_report)

CLIENTS = scale(16, 48)
REQUESTS = scale(6000, 60000)       # registrations in all, per server
ADDRESSES = 120                     # distinct X-Forwarded-For values
AGENTS = ["player/1", "player/2", "curl/8.0"]
FILES = ["a.ts", "b.ts", "c.m4s", "live.m3u8", "live.mpd"]
REPORTERS = 2


def plan(i):
    """The i-th registration: its path and its identity."""
    address = "10.%d.%d.%d" % (7, i % ADDRESSES // 250, i % ADDRESSES % 250 + 1)
    agent = AGENTS[i // ADDRESSES % len(AGENTS)]
    return "/" + FILES[i % len(FILES)], address, agent


class LoadCounts(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def check(self, mpm, processes, mpm_settings=None):
        files = {name: ("#EXTM3U\n" if "m3u8" in name else "x" * 5000) for name in FILES}
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqTtl 3600", files=files,
                       mpm_settings=mpm_settings)
        expected = {}
        for i in range(REQUESTS):
            _, address, agent = plan(i)
            key = "%s:%s" % (address, agent_hash(agent))
            expected[key] = expected.get(key, 0) + 1
        self.assertGreaterEqual(len(expected), 100)

        done = threading.Event()
        failures = []
        reports = []

        def client(c):
            statuses = {}
            for i in range(c, REQUESTS, CLIENTS):
                path, address, agent = plan(i)
                try:
                    r = raw_request(h.port, "GET", path, timeout=60,
                                    headers={"X-Forwarded-For": address, "User-Agent": agent})
                    statuses[r.status] = statuses.get(r.status, 0) + 1
                except OSError as e:
                    failures.append(repr(e))
            return statuses

        def reporter(k):
            kinds = ["stats", "infos", "probe", "json"]
            seen = []
            n = k
            while not done.is_set():
                kind = kinds[n % 4]
                n += 1
                try:
                    r = raw_request(h.port, "GET", "/%s.%s" % (kind, kind), timeout=60)
                except OSError as e:
                    failures.append("%s: %r" % (kind, e))
                    continue
                if r.status != 200:
                    failures.append("%s answered %d" % (kind, r.status))
                    continue
                try:
                    body = parse_xml_report(r.body) if kind in ("stats", "infos") else \
                        parse_json_report(r.body)
                except ValueError as e:
                    failures.append("%s does not parse: %r" % (kind, e))
                    continue
                seen.append((kind, body))
            reports.extend(seen)
            return seen

        reporter_threads = [threading.Thread(target=reporter, args=(k,)) for k in range(REPORTERS)]
        for t in reporter_threads:
            t.start()
        results = [None] * CLIENTS
        client_threads = []
        for c in range(CLIENTS):
            t = threading.Thread(target=lambda c=c: results.__setitem__(c, client(c)))
            client_threads.append(t)
            t.start()
        for t in client_threads:
            t.join()
        done.set()
        for t in reporter_threads:
            t.join()

        self.assertEqual(failures, [])
        statuses = {}
        for part in results:
            for status, count in part.items():
                statuses[status] = statuses.get(status, 0) + count
        self.assertEqual(statuses, {200: REQUESTS})
        self.assertGreater(len(reports), 20, "reports ran alongside the load")

        # Each report body is one state of the table: the hits of its slots
        # add up to the registrations it counts, and reports have been counted.
        for kind, body in reports:
            if kind == "infos":
                self.assertEqual(sum(a["hits"] for a in body["addresses"]),
                                 body["listener_connections"])
                self.assertEqual(body["connections"], body["listener_connections"] + body["stats"])
            if kind == "json":
                self.assertLessEqual(len(body["addresses"]), len(expected))

        final = xml_report(h)
        self.assertEqual(final["listener_connections"], REQUESTS)
        self.assertEqual(final["connections"], REQUESTS + final["stats"])
        self.assertEqual(final["stats"], len(reports) + 1)
        self.assertEqual({a["ip"]: a["hits"] for a in final["addresses"]}, expected)
        self.assertEqual(final["listeners"], len(expected))
        self.assertTrue(all(a["state"] == 1 for a in final["addresses"]))
        # The load really was spread over several worker processes.
        pids = set(re.findall(r" 200 \d+ pid=(\d+)", h.access_log()))
        self.assertGreaterEqual(len(pids), processes, pids)

    def test_prefork(self):
        self.check("prefork", 4)

    def test_event(self):
        # several children with several threads each
        self.check("event", 3, mpm_settings="""
StartServers 3
ServerLimit 4
ThreadsPerChild 8
MaxRequestWorkers 32
MinSpareThreads 8
MaxSpareThreads 32
""")


if __name__ == "__main__":
    unittest.main()
