"""Hostile request headers as one table of cases, and a flood of spoofed
identities against the 512 slots.

Each row sends one GET of a protected playlist with the headers exactly as
bytes on the wire and names what must follow: the status (httpd's own 400
where httpd refuses the header before the module sees it) and the table's
change, as the json report shows it: the one slot whose hits grow, or none.
"""

import unittest

from reliability import (HttpdTestCase, agent_hash, json_report, require_root, send_raw,
                         slot_hits, slot_list, wait_until, xml_report)

TOKEN = b"harnook=K9-secret"
PROTECTED = "\n".join(["velloqEnabled on", "velloqTtl 3600", "velloqProtected on",
                       "velloqHlsProtected on", "velloqCookie harnook", "velloqSecret K9-secret"])
LONG = 8150         # a header line of about 8 KiB that httpd still takes
TOO_LONG = 8192     # past httpd's LimitRequestFieldSize of 8190

UA = b"hostile/1"
OK, NONE = 200, None


def ident(ip, agent=UA):
    return "%s:%s" % (ip, agent_hash(agent or b""))


def xff_rows():
    base = [("Cookie", TOKEN), ("User-Agent", UA)]
    rows = [
        # label, X-Forwarded-For header lines, status, slot that counts it
        ("xff absent", [], OK, ident("127.0.0.1")),
        ("xff empty", [b""], OK, NONE),              # 0.0.0.0 never takes a slot
        ("xff plain", [b"192.0.2.7"], OK, ident("192.0.2.7")),
        ("xff 8 KiB", [b"10.9.8.7" + b"x" * (LONG - 8)], OK, ident("10.9.8.7")),
        ("xff 8 KiB list", [(b"10.9.8.6" + b", 10.0.0.1" * LONG)[:LONG]], OK, ident("10.9.8.6")),
        ("xff over the limit", [b"10.9.8.7" + b"x" * TOO_LONG], 400, NONE),
        ("xff 8-bit bytes", [b"\xc3\xa9.1.2.3"], OK, ident("0.1.2.3")),
        ("xff 8-bit tail", [b"10.3.3.3\xff\xfe"], OK, ident("10.3.3.3")),
        ("xff tab inside", [b"10.0.0.\t9"], OK, ident("10.0.0.9")),
        ("xff control byte", [b"10.0.0.\x019"], 400, NONE),
        ("xff delete byte", [b"10.0.0.9\x7f"], 400, NONE),
        ("xff repeated", [b"1.2.3.4", b"5.6.7.8"], OK, ident("1.2.3.4")),
        ("xff list", [b"203.0.113.9, 10.0.0.1"], OK, ident("203.0.113.9")),
        ("xff list of fields", [b"1.2.3, 4.5"], OK, ident("1.2.3.5")),
        ("xff ipv6", [b"2001:db8::1"], OK, ident("[2001:db8::1]")),
        ("xff mapped ipv6", [b"::ffff:192.0.2.77"], OK, ident("192.0.2.77")),
        ("xff word", [b"proxy"], OK, NONE),
        ("xff word then address", [b"unknown, 10.1.1.1"], OK, ident("0.1.1.1")),
        ("xff out of range", [b"300.1.2.3"], OK, ident("44.1.2.3")),
        ("xff negative", [b"-1.2.3.4"], OK, ident("255.2.3.4")),
        ("xff zero address", [b"0.0.0.0"], OK, NONE),
    ]
    return [(label, base + [("X-Forwarded-For", v) for v in values], status, slot)
            for label, values, status, slot in rows]


def agent_rows():
    rows = [
        ("ua absent", [], OK, None),
        ("ua empty", [b""], OK, b""),
        ("ua 8 KiB", [b"a" * LONG], OK, b"a" * LONG),
        ("ua 8-bit bytes", [b"\xc3\xa9"], OK, b"\xc3\xa9"),
        ("ua tab inside", [b"a\tb"], OK, b"a\tb"),
        ("ua control byte", [b"a\x02b"], 400, NONE),
        ("ua over the limit", [b"a" * TOO_LONG], 400, NONE),
        ("ua repeated", [b"A", b"B"], OK, b"A, B"),
        ("ua ab", [b"ab"], OK, b"ab"),
    ]
    out = []
    for n, (label, values, status, agent) in enumerate(rows):
        ip = "198.51.100.%d" % (n + 1)
        slot = ident(ip, agent) if status == OK else NONE
        out.append((label, [("Cookie", TOKEN), ("X-Forwarded-For", ip.encode())] +
                    [("User-Agent", v) for v in values], status, slot))
    # an anagram of the agent before it lands in the same slot
    out.append(("ua anagram ba", [("Cookie", TOKEN), ("X-Forwarded-For", b"198.51.100.9"),
                                  ("User-Agent", b"ba")], OK, ident("198.51.100.9", b"ab")))
    return out


def credential_rows():
    rows = [
        ("no credential", [], 401),
        ("cookie empty", [("Cookie", b"")], 403),
        ("cookie token", [("Cookie", TOKEN)], OK),
        ("cookie token then others", [("Cookie", TOKEN + b"; other=1")], OK),
        ("cookie others then token", [("Cookie", b"other=1; " + TOKEN)], 403),
        ("cookie wrong case", [("Cookie", TOKEN.upper())], 403),
        ("cookie token cut short", [("Cookie", TOKEN[:-1])], 403),
        ("cookie 8 KiB after token", [("Cookie", TOKEN + b"x" * (LONG - len(TOKEN)))], OK),
        ("cookie 8 KiB without token", [("Cookie", b"x" * LONG)], 403),
        ("cookie over the limit", [("Cookie", TOKEN + b"x" * TOO_LONG)], 400),
        ("cookie 8-bit after token", [("Cookie", TOKEN + b"\xff\xfe")], OK),
        ("cookie 8-bit before token", [("Cookie", b"\xff" + TOKEN)], 403),
        ("cookie control byte", [("Cookie", TOKEN + b"\x01")], 400),
        ("cookie repeated token first", [("Cookie", TOKEN), ("Cookie", b"a=b")], OK),
        ("cookie repeated token second", [("Cookie", b"a=b"), ("Cookie", TOKEN)], 403),
        ("authorization token", [("Authorization", TOKEN)], OK),
        ("authorization with scheme", [("Authorization", b"Bearer " + TOKEN)], 403),
        ("authorization empty", [("Authorization", b"")], 403),
        ("authorization 8 KiB", [("Authorization", TOKEN + b"y" * (LONG - len(TOKEN) - 6))], OK),
        ("authorization 8-bit", [("Authorization", TOKEN + b"\xe9")], OK),
        ("authorization repeated", [("Authorization", TOKEN), ("Authorization", b"x")], OK),
        ("cookie wrong, authorization right", [("Cookie", b"a=b"), ("Authorization", TOKEN)], 403),
        ("cookie empty, authorization right", [("Cookie", b""), ("Authorization", TOKEN)], 403),
    ]
    out = []
    for n, (label, headers, status) in enumerate(rows):
        ip = "192.0.2.%d" % (100 + n)
        out.append((label, [("X-Forwarded-For", ip.encode()), ("User-Agent", UA)] + headers,
                    status, ident(ip) if status == OK else NONE))
    return out


def request(headers, path=b"/live.m3u8"):
    lines = [b"GET " + path + b" HTTP/1.1", b"Host: 127.0.0.1", b"Connection: close"]
    lines += [name.encode() + b": " + value for name, value in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n"


class HostileHeaders(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def test_header_table(self):
        h = self.httpd(mpm="prefork", directives=PROTECTED, files={"live.m3u8": "#EXTM3U\n"})
        for label, headers, status, slot in xff_rows() + agent_rows() + credential_rows():
            with self.subTest(label):
                before = slot_hits(h)
                registered = xml_report(h, "stats")["listener_connections"]
                got, response = send_raw(h.port, request(headers))
                self.assertEqual(got, status, response[:300])
                after = slot_hits(h)
                changed = {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k)}
                self.assertEqual(changed, {slot: 1} if slot else {})
                self.assertEqual(set(before) - set(after), set())
                self.assertEqual(xml_report(h, "stats")["listener_connections"],
                                 registered + (1 if status == OK else 0))
        self.assertEqual(h.get("/live.m3u8", headers={"Cookie": TOKEN.decode()}).status, 200)

    def test_spoofed_identities_fill_the_table(self):
        ttl = 15          # long enough for 512 registrations on a slow machine
        h = self.httpd(mpm="event", directives="velloqEnabled on\nvelloqTtl %d" % ttl,
                       files={"seg.ts": b"s" * 1880})

        def register(n):
            address = "10.%d.%d.%d" % (20 + n // 62500, n // 250 % 250, n % 250 + 1)
            status, _ = send_raw(h.port, request([("X-Forwarded-For", address.encode())], b"/seg.ts"))
            self.assertEqual(status, 200)
            return ident(address, None)

        first = [register(n) for n in range(512)]
        self.assertEqual([a["ip"] for a in slot_list(h)], first)
        self.assertEqual(json_report(h, "probe")["velloq"]["source"]["listeners"], 512)

        # full of live listeners: a new one is counted as a registration only
        extra = register(512)
        self.assertEqual([a["ip"] for a in slot_list(h)], first)
        self.assertEqual(xml_report(h, "stats")["listener_connections"], 513)
        self.assertNotIn(extra, slot_hits(h))

        # once they have all expired, one comes back and 88 new ones arrive:
        # each new one takes the first expired slot, the returning one keeps its own
        wait_until(lambda: json_report(h, "probe")["velloq"]["source"]["listeners"] == 0,
                   ttl * 3, interval=0.5, what="every listener to expire")
        register(5)
        newcomers = [register(n) for n in range(513, 601)]
        slots = slot_list(h)
        expected = newcomers[:5] + [first[5]] + newcomers[5:] + first[89:]
        self.assertEqual([a["ip"] for a in slots], expected)
        self.assertEqual(slots[5]["hits"], 2)
        self.assertTrue(all(slots[i]["hits"] == 1 and slots[i]["state"] == 1
                            for i in list(range(5)) + list(range(6, 89))))
        self.assertTrue(all(a["state"] == 0 for a in slots[89:]))
        self.assertEqual(xml_report(h, "stats")["listener_connections"], 513 + 1 + 88)
        self.assertEqual(json_report(h, "probe")["velloq"]["source"]["listeners"], 89)
        self.assertEqual(len(set(first) | {extra} | set(newcomers)), 601)


if __name__ == "__main__":
    unittest.main()
