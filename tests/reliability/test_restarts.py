"""Graceful and full restarts while listeners keep fetching segments.

A graceful restart must not fail a single request; a full restart (SIGHUP)
drops the connections in flight, which is httpd's own behaviour, so errors
are accepted only while it runs. Each generation must start with an empty
table, the parent must not gather descriptors from one generation to the
next, and once the load stops the table's lock must still be free.
"""

import threading
import time
import unittest

from reliability import (HttpdTestCase, fd_count, json_report, raw_request, require_root,
                         scale, wait_until, xml_report)

GRACEFUL = scale(3, 20)
CLIENTS = scale(8, 24)
IDENTITIES = 50


class Restarts(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def restart(self, h, graceful):
        """Signals a restart and returns (signal time, time the new
        generation answered)."""
        signalled = time.time()
        (h.graceful if graceful else h.restart)(timeout=60)
        return signalled, time.time()

    def new_generation_report(self, h, previous_started, signalled):
        """The first infos report served by the generation after previous_started."""
        def fresh():
            try:
                report = xml_report(h, timeout=10)
            except OSError:
                return None
            return report if report["started"] > previous_started else None
        report = wait_until(fresh, 30, what="a report from the new generation")
        self.assertGreaterEqual(report["started"], int(signalled))
        return report

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled on\nvelloqTtl 3600",
                       files={"seg.ts": b"G" * 18800, "live.m3u8": "#EXTM3U\n"})
        stop = threading.Event()
        outcomes = []           # (start, end, status or exception)
        lock = threading.Lock()

        def client(c):
            n = c
            while not stop.is_set():
                path = "/seg.ts" if n % 3 else "/live.m3u8"
                start = time.time()
                try:
                    r = raw_request(h.port, "GET", path, timeout=60, headers={
                        "X-Forwarded-For": "10.9.0.%d" % (n % IDENTITIES + 1)})
                    outcome = r.status
                except OSError as e:
                    outcome = e
                with lock:
                    outcomes.append((start, time.time(), outcome))
                n += CLIENTS

        threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        self.addCleanup(lambda: (stop.set(), [t.join() for t in threads]))

        started = xml_report(h)["started"]
        full_window = None
        fds = []
        kinds = [True] * GRACEFUL + [False]
        for g, graceful in enumerate(kinds):
            time.sleep(1.2)     # a new generation is told apart by its start second
            marker = "10.250.%d.1" % (g % 250)
            self.assertEqual(raw_request(h.port, "GET", "/seg.ts", timeout=30,
                                         headers={"X-Forwarded-For": marker}).status, 200)
            self.assertIn(marker, {a["ip"].split(":")[0] for a in json_report(h)["addresses"]})

            signalled, ready = self.restart(h, graceful)
            if not graceful:
                full_window = (signalled, ready)
            report = self.new_generation_report(h, started, signalled)
            started = report["started"]
            # Nothing of the generation before: not its marker, and no more
            # registrations than were answered since the restart was asked for.
            self.assertNotIn(marker, {a["ip"].split(":")[0] for a in report["addresses"]})
            with lock:
                since = sum(1 for s, e, o in outcomes if e >= signalled)
            self.assertLessEqual(report["listener_connections"], since + CLIENTS)
            self.assertEqual(sum(a["hits"] for a in report["addresses"]),
                             report["listener_connections"])
            fds.append(fd_count(h.proc.pid))

        time.sleep(1)
        stop.set()
        for t in threads:
            t.join()

        # The parent's descriptors after the first restart are the level the
        # others must keep (a leak of one per generation shows at once).
        self.assertTrue(all(n <= fds[0] for n in fds[1:]), fds)

        bad = []
        for start, end, outcome in outcomes:
            if outcome == 200:
                continue
            in_full = full_window is not None and start <= full_window[1] + 1 and \
                end >= full_window[0]
            if isinstance(outcome, OSError) and in_full:
                continue    # SIGHUP drops the connections in flight
            bad.append((start, end, outcome))
        self.assertEqual(bad, [], "requests failed outside the full restart")
        self.assertGreater(len(outcomes), 100)

        # Nothing was left holding the table's lock.
        before = xml_report(h, timeout=10)["listener_connections"]
        for n in range(10):
            self.assertEqual(raw_request(h.port, "GET", "/seg.ts", timeout=10, headers={
                "X-Forwarded-For": "10.251.0.%d" % (n + 1)}).status, 200)
        self.assertEqual(xml_report(h, timeout=10)["listener_connections"], before + 10)

    def test_prefork(self):
        self.check("prefork")

    def test_event(self):
        self.check("event")


if __name__ == "__main__":
    unittest.main()
