"""Listener registration through a real httpd: exact counts across worker
processes and threads, the client identity a request is reduced to, expiry and
revival of listeners, and what happens when all 512 slots are taken."""

import random
import re
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from velloq_httpd import HttpdTestCase, parse_json_report, parse_xml_report, require_root

SEGMENT = bytes(range(256)) * 64          # 16 KiB
PLAYLIST = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg.ts\n"
FILES = {"seg.ts": SEGMENT, "live.m3u8": PLAYLIST}
CONTENT = {"/seg.ts": SEGMENT, "/live.m3u8": PLAYLIST}


def agent_hash(agent):
    """The additive user-agent hash as the reports print it (hex of 32 bits)."""
    if agent is None:
        return 0
    data = agent.encode("latin-1")
    return sum(b - 256 if b >= 128 else b for b in data) & 0xFFFFFFFF


def identity(address, agent=None):
    return "%s:%x" % (address, agent_hash(agent))


def headers_for(xff, agent):
    headers = {}
    if xff is not None:
        headers["X-Forwarded-For"] = xff
    if agent is not None:
        headers["User-Agent"] = agent
    return headers


def infos(h):
    r = h.get("/listeners.infos")
    if r.status != 200:
        raise AssertionError("infos report answered %d" % r.status)
    return parse_xml_report(r.body)


def slots_by_ip(report):
    return {slot["ip"]: slot for slot in report["addresses"]}


def wait_until_clock(second, margin=0.2):
    """Sleeps until the wall clock has passed the start of the given second."""
    while time.time() < second + margin:
        time.sleep(0.05)


def in_parallel(jobs, workers=16):
    """Runs the callables on a thread pool and returns their results in order."""
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda job: job(), jobs))


class ConcurrentRegistrationTest(HttpdTestCase):
    """Clients in many threads, served by several processes and threads:
    every registration is counted once and lands in its identity's slot."""

    # A few busy listeners, and many that come two or three times: claims of new
    # slots scan the whole taken part of the table, so they overlap most.
    IDENTITIES = ([("198.51.100.%d" % (10 + i // 2), "player-%s" % "ab"[i % 2], 20 + i)
                   for i in range(20)]
                  + [("203.0.113.%d" % (i % 250 + 1), "viewer-%s" % "xyz"[i // 250], 2 + i % 2)
                     for i in range(300)])

    def setUp(self):
        require_root()
        super().setUp()

    def run_load(self, h):
        rng = random.Random(1234)
        plan = []
        expected_hits = {}
        for xff, agent, count in self.IDENTITIES:
            expected_hits[identity(xff, agent)] = count
            plan += [("/seg.ts" if k % 3 else "/live.m3u8", headers_for(xff, agent))
                     for k in range(count)]
        reports = ["/load.probe", "/load.stats", "/load.json", "/load.infos"] * 6
        plan += [(path, {}) for path in reports]
        rng.shuffle(plan)

        # Hold the first jobs until every thread of the pool has one, so the
        # load begins with sixteen requests in flight at once.
        go = threading.Event()
        waiting = []

        def fetch(path, headers):
            def job():
                if not go.is_set():
                    waiting.append(path)
                    go.wait(timeout=30)
                return path, h.get(path, headers=headers)
            return job

        def release():
            deadline = time.time() + 30
            while len(waiting) < 16 and time.time() < deadline:
                time.sleep(0.01)
            go.set()

        releaser = threading.Thread(target=release)
        releaser.start()
        try:
            results = in_parallel([fetch(p, hd) for p, hd in plan])
        finally:
            go.set()
            releaser.join()
        for path, r in results:
            self.assertEqual(r.status, 200, path)
            if path in CONTENT:
                self.assertEqual(r.body, CONTENT[path], path)
        registrations = sum(expected_hits.values())
        return registrations, len(reports), expected_hits

    def test_counts_are_exact_under_both_mpms(self):
        for mpm in ("prefork", "event"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n", files=FILES)
                if mpm == "prefork":
                    self.assertGreaterEqual(len(h.children()), 4)
                registrations, reports, expected_hits = self.run_load(h)

                report = infos(h)
                self.assertEqual(report["listener_connections"], registrations)
                self.assertEqual(report["connections"], registrations + reports + 1)
                self.assertEqual(report["stats"], reports + 1)
                self.assertEqual(report["listeners"], len(expected_hits))
                listed = report["addresses"]
                self.assertEqual(sorted(s["ip"] for s in listed), sorted(expected_hits))
                self.assertEqual({s["ip"]: s["hits"] for s in listed}, expected_hits)
                self.assertTrue(all(s["state"] == 1 for s in listed))

                r = h.get("/load.json")
                self.assertEqual(r.status, 200)
                body = parse_json_report(r.body)
                self.assertEqual({a["ip"]: a["hits"] for a in body["addresses"]}, expected_hits)
                self.assertEqual(len(body["addresses"]), len(expected_hits))
                self.assertEqual(body["velloq"]["source"]["listeners"], len(expected_hits))

                if mpm == "prefork":
                    # The counts above only prove sharing if several processes
                    # really did register listeners.
                    # httpd logs a request after answering it: wait for all.
                    pattern = r'"GET /(?:seg\.ts|live\.m3u8) HTTP/1\.1" 200 \d+ pid=(\d+)'
                    deadline = time.time() + 20
                    while True:
                        pids = re.findall(pattern, h.access_log())
                        if len(pids) >= registrations or time.time() > deadline:
                            break
                        time.sleep(0.1)
                    self.assertEqual(len(pids), registrations)
                    self.assertGreaterEqual(len(set(pids)), 4, set(pids))



class IdentityTest(HttpdTestCase):
    """What identity a request is counted as: the address octets taken from
    X-Forwarded-For (or the connection), and the user-agent hash."""

    # (label, X-Forwarded-For, User-Agent, identity the report lists).
    # Registered in this order, so the slots must list them in this order.
    ROWS = [
        ("plain address", "192.0.2.7", None, "192.0.2.7:0"),
        ("list of two", "203.0.113.9, 10.0.0.1", None, "203.0.113.9:0"),
        ("comma inside a field", "1.2.3, 4.5", None, "1.2.3.5:0"),
        ("field above 255", "300.1.2.3", None, "44.1.2.3:0"),
        ("negative field", "-1.2.3.4", None, "255.2.3.4:0"),
        ("leading blank", "blank", None, "10.0.0.1:0"),
        ("empty field", "1..2.3", None, "1.0.2.3:0"),
        ("IPv6", "2001:db8::1", None, "[2001:db8::1]:0"),
        ("IPv4-mapped IPv6: the IPv4 listener", "::ffff:192.0.2.7", None, "192.0.2.7:0"),
        ("host name", "proxy", None, None),
        ("no header: connection address", None, None, "127.0.0.1:0"),
        ("agent ab", "198.51.100.20", "ab", "198.51.100.20:c3"),
        ("agent ba, same hash", "198.51.100.20", "ba", "198.51.100.20:c3"),
        ("8-bit agent", "198.51.100.20", "\xc3\xa9", "198.51.100.20:ffffff6c"),
        ("no agent", "198.51.100.20", None, "198.51.100.20:0"),
    ]

    # httpd strips blanks around a header value a client sends, so the value
    # with a leading blank is set inside the server for the row that asks.
    BLANK = ('RequestHeader set X-Forwarded-For " 10.0.0.1" '
             '"expr=%{HTTP:X-Row} == \'blank\'"\n'
             'Header always set X-Seen-For "expr=[%{req:X-Forwarded-For}]"\n')

    def setUp(self):
        require_root()
        super().setUp()

    def test_identity_table(self):
        h = self.httpd(directives="velloqEnabled On\n", files=FILES, modules=["headers"],
                       extra=self.BLANK)
        expected = []     # identities in slot order
        for label, xff, agent, ip in self.ROWS:
            with self.subTest(label):
                before = infos(h)
                if xff == "blank":
                    headers = {"X-Row": "blank"}
                else:
                    headers = headers_for(xff, agent)
                r = h.get("/seg.ts", headers=headers)
                if ip is not None and ip not in expected:
                    expected.append(ip)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, SEGMENT)
                if xff == "blank":
                    self.assertEqual(r.header("X-Seen-For"), "[ 10.0.0.1]")
                after = infos(h)
                self.assertEqual(after["listener_connections"], before["listener_connections"] + 1)
                if ip is None:
                    # 0.0.0.0 is what a free slot holds: the slot it was
                    # written to still reads as free, so nothing is listed
                    # or counted, and the next registration takes that slot.
                    self.assertEqual(after["addresses"], before["addresses"])
                    self.assertEqual(after["listeners"], before["listeners"])
                    continue
                self.assertEqual([s["ip"] for s in after["addresses"]], expected)
                self.assertEqual(after["listeners"], len(expected))

        final = slots_by_ip(infos(h))
        # ab and ba share a slot; the other agents behind the same address
        # each have one of their own.
        self.assertEqual(final["198.51.100.20:c3"]["hits"], 2)
        self.assertEqual(final["198.51.100.20:ffffff6c"]["hits"], 1)
        self.assertEqual(final["198.51.100.20:0"]["hits"], 1)
        self.assertEqual(final["127.0.0.1:0"]["hits"], 1)


class ExpiryTest(HttpdTestCase):
    """A listener stops counting once its ttl has run out, stays listed, and
    comes back with its own slot. Expectations are derived from the reports'
    own clock; the server runs on this machine's clock too."""

    TTL = 2

    def setUp(self):
        require_root()
        super().setUp()

    def server(self):
        return self.httpd(directives="velloqEnabled On\nvelloqTtl %d\n" % self.TTL, files=FILES)

    def register(self, h, xff):
        r = h.get("/seg.ts", headers={"X-Forwarded-For": xff})
        self.assertEqual(r.status, 200)

    def test_expiry_and_revival(self):
        h = self.server()
        self.register(h, "192.0.2.1")
        first = slots_by_ip(infos(h))["192.0.2.1:0"]
        self.assertEqual((first["hits"], first["state"]), (1, 1))
        self.assertEqual(first["ctime"], first["ltime"])

        deadline = time.time() + 30
        while True:
            report = infos(h)
            slot = slots_by_ip(report)["192.0.2.1:0"]
            live = slot["ltime"] + self.TTL >= report["time"]
            # Live exactly while ltime + ttl has not fallen behind the report's time.
            self.assertEqual(slot["state"], 1 if live else 0, report)
            self.assertEqual(report["listeners"], 1 if live else 0, report)
            if not live:
                break
            self.assertLess(time.time(), deadline, "the listener never expired")
            time.sleep(0.2)
        self.assertEqual(report["listener_peak"], 1)
        self.assertEqual(slot["hits"], 1)
        expired_at = report["time"]

        self.register(h, "192.0.2.1")
        report = infos(h)
        revived = report["addresses"]
        self.assertEqual(len(revived), 1)
        self.assertEqual(revived[0]["state"], 1)
        self.assertEqual(revived[0]["hits"], 2)
        self.assertEqual(revived[0]["ctime"], first["ctime"])
        self.assertGreaterEqual(revived[0]["ltime"], expired_at)
        self.assertEqual(report["listeners"], 1)

    def test_registration_ages_only_the_slots_it_passes(self):
        h = self.server()
        # Two listeners, each seen in two different seconds, so that their
        # slots carry a non-zero ltime - ctime; the reports' running total
        # then shows which slots were still live when a report passed them.
        self.register(h, "192.0.2.1")
        self.register(h, "192.0.2.2")
        wait_until_clock(int(time.time()) + 1, margin=0.05)
        self.register(h, "192.0.2.1")
        self.register(h, "192.0.2.2")
        report = infos(h)
        self.assertEqual(report["listeners"], 2)
        a, b = report["addresses"]
        self.assertGreaterEqual(b["ltime"] - b["ctime"], 1)

        # Once both have expired, a refresh of the first ends its scan at
        # slot 0: the second slot is not visited and still reads live, so
        # the next report expires it and counts it in the running total only.
        wait_until_clock(max(a["ltime"], b["ltime"]) + self.TTL + 1)
        self.register(h, "192.0.2.1")
        report = infos(h)
        a, b = report["addresses"]
        self.assertEqual((a["state"], b["state"]), (1, 0))
        self.assertEqual(report["listeners"], 1)
        self.assertEqual(report["actual_total"], a["ltime"] - a["ctime"])
        self.assertEqual(report["running_total"],
                         (a["ltime"] - a["ctime"]) + (b["ltime"] - b["ctime"]))

        # A new identity scans past the expired first slot and marks it, so
        # the report that follows finds it already expired: it adds nothing
        # to the running total.
        wait_until_clock(a["ltime"] + self.TTL + 1)
        self.register(h, "192.0.2.3")
        report = infos(h)
        a, b, c = report["addresses"]
        self.assertEqual((a["state"], b["state"], c["state"]), (0, 0, 1))
        self.assertEqual(c["ip"], "192.0.2.3:0")
        self.assertGreaterEqual(a["ltime"] - a["ctime"], 1)
        self.assertEqual(report["running_total"], 0)
        self.assertEqual(report["listeners"], 1)
        self.assertEqual(report["listener_peak"], 2)


class FullTableTest(HttpdTestCase):
    """512 distinct listeners fill the table. While they are all live a new
    one is counted but not entered; once they have expired, a new identity
    takes the first expired slot."""

    TTL = 8
    KEEP = 10          # slots 0..KEEP-1 are kept live throughout

    def setUp(self):
        require_root()
        super().setUp()

    def register(self, h, xff):
        r = h.get("/seg.ts", headers={"X-Forwarded-For": xff})
        self.assertEqual(r.status, 200)

    def test_full_table(self):
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl %d\n" % self.TTL, files=FILES)
        addresses = ["10.1.%d.%d" % (i // 256, i % 256) for i in range(512)]
        in_parallel([lambda a=a: self.register(h, a) for a in addresses])
        sent = 512

        report = infos(h)
        slots = report["addresses"]
        self.assertEqual(len(slots), 512)
        self.assertEqual(sorted(s["ip"] for s in slots), sorted(a + ":0" for a in addresses))
        self.assertEqual(report["listeners"], 512)

        # Full and all live: the newcomer is counted but not entered.
        self.register(h, "192.0.2.99")
        sent += 1
        report = infos(h)
        self.assertEqual(report["listeners"], 512,
                         "listeners expired before the check; the machine is too slow for ttl %d"
                         % self.TTL)
        self.assertEqual([s["ip"] for s in report["addresses"]], [s["ip"] for s in slots])
        self.assertEqual(report["listener_connections"], sent)
        self.assertEqual(report["connections"], sent + 2)

        # An identity already in the table is still refreshed.
        refreshed = slots[100]["ip"].split(":")[0]
        self.register(h, refreshed)
        sent += 1
        report = infos(h)
        self.assertEqual(report["addresses"][100]["hits"], 2)
        self.assertEqual(report["listener_connections"], sent)

        # Let every slot but the first few expire.
        keep = [s["ip"].split(":")[0] for s in slots[:self.KEEP]]
        last = max(s["ltime"] for s in report["addresses"])
        while time.time() < last + self.TTL + 1.2:
            for a in keep:
                self.register(h, a)
                sent += 1
            time.sleep(1)
        for a in keep:
            self.register(h, a)
            sent += 1

        # A host name gives four zero octets, which read as a free slot:
        # written over an expired slot it would cut the table short.
        self.register(h, "proxy")
        sent += 1
        report = infos(h)
        self.assertEqual([s["ip"] for s in report["addresses"]], [s["ip"] for s in slots])
        self.assertEqual(report["listener_connections"], sent)

        self.register(h, "192.0.2.100")
        self.register(h, "192.0.2.101")
        sent += 2
        report = infos(h)
        listed = report["addresses"]
        self.assertEqual(len(listed), 512)
        for index, ip in ((self.KEEP, "192.0.2.100:0"), (self.KEEP + 1, "192.0.2.101:0")):
            slot = listed[index]
            self.assertEqual(slot["ip"], ip)
            self.assertEqual((slot["hits"], slot["state"]), (1, 1))
            self.assertEqual(slot["ctime"], slot["ltime"])
        self.assertEqual([s["ip"] for s in listed[:self.KEEP]], [s["ip"] for s in slots[:self.KEEP]])
        self.assertTrue(all(s["state"] == 1 for s in listed[:self.KEEP]))
        self.assertTrue(all(s["state"] == 0 for s in listed[self.KEEP + 2:]))
        self.assertEqual([s["ip"] for s in listed[self.KEEP + 2:]],
                         [s["ip"] for s in slots[self.KEEP + 2:]])
        self.assertEqual(report["listeners"], self.KEEP + 2)
        self.assertEqual(report["listener_connections"], sent)


if __name__ == "__main__":
    unittest.main()
