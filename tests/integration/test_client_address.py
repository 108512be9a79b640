"""Which address a listener is counted under: X-Forwarded-For by default, or
with velloqConnectionAddress On the connection's address as httpd sees it,
which mod_remoteip rewrites only for the proxies it trusts. IPv6 listeners,
forwarded or connected over [::1], are counted and shown apart from IPv4 ones."""

import socket
import unittest

from velloq_httpd import (HttpdTestCase, parse_json_report, parse_xml_report, read_response, request_bytes,
                          require_root)

SEGMENT = b"0123456789" * 100
FILES = {"seg.ts": SEGMENT}


def get_from(port, path, headers=None, source="127.0.0.1", host="127.0.0.1"):
    """One GET on a fresh connection made from the given loopback address."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(30)
        sock.bind((source, 0))
        sock.connect((host, port))
        hdrs = dict(headers or {})
        hdrs.setdefault("Connection", "close")
        sock.sendall(request_bytes("GET", path, hdrs))
        return read_response(sock)


def listed(h):
    """The identities the infos report lists, in slot order, with their hits."""
    r = h.get("/x.infos")
    if r.status != 200:
        raise AssertionError("infos report answered %d" % r.status)
    report = parse_xml_report(r.body)
    return [(s["ip"], s["hits"]) for s in report["addresses"] or []], report["listeners"]


def listed_json(h):
    r = h.get("/x.json")
    if r.status != 200:
        raise AssertionError("json report answered %d" % r.status)
    report = parse_json_report(r.body)
    return [(s["ip"], s["hits"]) for s in report["addresses"]], report["velloq"]["source"]["listeners"]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


class ClientAddressTest(HttpdTestCase):
    def setUp(self):
        require_root()
        super().setUp()

    def segment(self, h, headers=None, source="127.0.0.1", host="127.0.0.1"):
        r = get_from(h.port, "/seg.ts", headers, source=source, host=host)
        self.assertEqual((r.status, r.body), (200, SEGMENT))

    def test_forwarded_for_by_default_and_ignored_when_asked(self):
        # One server with the default, one that counts connections: the same
        # requests, told apart only by the directive.
        cases = [
            ("default", "", ["192.0.2.7:0", "127.0.0.1:0"]),
            ("off", "velloqConnectionAddress Off\n", ["192.0.2.7:0", "127.0.0.1:0"]),
            ("on", "velloqConnectionAddress on\n", ["127.0.0.1:0", "127.0.0.2:0"]),
        ]
        for label, directive, expected in cases:
            with self.subTest(label):
                h = self.httpd(directives="velloqEnabled On\n" + directive, files=FILES)
                self.segment(h, {"X-Forwarded-For": "192.0.2.7"})
                self.segment(h, {"X-Forwarded-For": "192.0.2.7"}, source="127.0.0.2")
                self.segment(h)
                slots, listeners = listed(h)
                self.assertEqual([ip for ip, _ in slots], expected)
                self.assertEqual(sum(hits for _, hits in slots), 3)
                self.assertEqual(listeners, 2)

    def test_remoteip_trusts_only_its_proxy(self):
        # 127.0.0.1 is the proxy mod_remoteip trusts; 127.0.0.2 is a client that
        # sends the header itself and is counted under its own address.
        h = self.httpd(
            modules=["remoteip"], files=FILES,
            directives="velloqEnabled On\nvelloqConnectionAddress On\n"
                       "RemoteIPHeader X-Forwarded-For\nRemoteIPTrustedProxy 127.0.0.1\n")
        rows = [
            ("proxied client", {"X-Forwarded-For": "203.0.113.9"}, "127.0.0.1", "203.0.113.9:0"),
            # Only the right-most entry comes from the trusted proxy; what the
            # client put in front of it is its own claim.
            ("list: what the proxy saw", {"X-Forwarded-For": "198.51.100.4, 203.0.113.50"},
             "127.0.0.1", "203.0.113.50:0"),
            ("proxy itself", {}, "127.0.0.1", "127.0.0.1:0"),
            ("untrusted client forging", {"X-Forwarded-For": "203.0.113.10"}, "127.0.0.2", "127.0.0.2:0"),
            ("untrusted client again", {"X-Forwarded-For": "203.0.113.11"}, "127.0.0.2", "127.0.0.2:0"),
        ]
        expected = []
        for label, headers, source, identity in rows:
            with self.subTest(label):
                self.segment(h, headers, source=source)
                if identity not in expected:
                    expected.append(identity)
                slots, _ = listed(h)
                self.assertEqual([ip for ip, _ in slots], expected)
        slots, listeners = listed(h)
        self.assertEqual(dict(slots)["127.0.0.2:0"], 2)
        self.assertEqual(listeners, 4)

    def test_forwarded_ipv6_listeners_counted_apart(self):
        # What the old reading merged (2001:db8::1 and ::2 as 209.0.0.0) or
        # dropped (::1 as a free slot) are listeners of their own; the mapped
        # form is the IPv4 listener it carries.
        rows = [
            ("2001:db8::1", "[2001:db8::1]:0"),
            ("2001:db8::2", "[2001:db8::2]:0"),
            ("2001:DB8:0:0:0:0:0:1", "[2001:db8::1]:0"),
            ("2a00:1450::5", "[2a00:1450::5]:0"),
            ("::1", "[::1]:0"),
            ("::", "[::]:0"),
            ("[2001:db8::3]:4711, 10.0.0.1", "[2001:db8::3]:0"),
            ("fe80::1%eth0", "[fe80::1]:0"),
            ("192.0.2.7", "192.0.2.7:0"),
            ("::ffff:192.0.2.7", "192.0.2.7:0"),
            ("209.0.0.0", "209.0.0.0:0"),
            ("0.0.0.0", None),
        ]
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, directives="velloqEnabled On\n", files=FILES)
                expected = {}
                for text, identity in rows:
                    self.segment(h, {"X-Forwarded-For": text})
                    if identity is not None:
                        expected[identity] = expected.get(identity, 0) + 1
                for form in (listed, listed_json):
                    slots, listeners = form(h)
                    self.assertEqual(slots, list(expected.items()), form.__name__)
                    self.assertEqual(listeners, len(expected))

    def test_identity_headers_in_any_letter_case(self):
        # The two headers are found whatever the case of their names, among
        # others that start with the same letters; headers given twice are
        # one list, whose first address counts.
        rows = [
            ("canonical", [("X-Forwarded-For", "192.0.2.9"), ("User-Agent", "ab")], "192.0.2.9:c3"),
            ("lower and upper case",
             [("x-forwarded-for", "192.0.2.9"), ("USER-AGENT", "ab")], "192.0.2.9:c3"),
            ("look-alike names first",
             [("X-Forwarded-Host", "198.51.100.1"), ("X-Forwarded", "198.51.100.2"), ("User-Agents", "zz"),
              ("Upgrade-Insecure-Requests", "1"), ("user-Agent", "ab"), ("X-FORWARDED-FOR", "192.0.2.9")],
             "192.0.2.9:c3"),
            ("given twice", [("X-Forwarded-For", "192.0.2.10"), ("x-forwarded-for", "192.0.2.11")],
             "192.0.2.10:0"),
            ("agent alone", [("User-Agent", "ab")], "127.0.0.1:c3"),
        ]
        h = self.httpd(directives="velloqEnabled On\n", files=FILES)
        expected = {}
        for label, headers, identity in rows:
            with self.subTest(label):
                self.segment(h, headers)
                expected[identity] = expected.get(identity, 0) + 1
                slots, _ = listed(h)
                self.assertEqual(slots, list(expected.items()))
        self.assertEqual(expected["192.0.2.9:c3"], 3)

    @unittest.skipUnless(ipv6_loopback(), "no ::1 on this machine")
    def test_clients_connecting_over_ipv6(self):
        # httpd listens on 127.0.0.1 and [::1]; without a forwarded address
        # each client is its connection's address, the IPv6 one in brackets.
        for directive in ("", "velloqConnectionAddress On\n"):
            with self.subTest(directive=directive.strip() or "default"):
                h = self.httpd(directives="velloqEnabled On\n" + directive, files=FILES, listen6=True)
                self.segment(h, source="::1", host="::1")
                self.segment(h, {"User-Agent": "ab"}, source="::1", host="::1")
                self.segment(h, source="::1", host="::1")
                self.segment(h)
                for form in (listed, listed_json):
                    slots, listeners = form(h)
                    self.assertEqual(slots, [("[::1]:0", 2), ("[::1]:c3", 1), ("127.0.0.1:0", 1)], form.__name__)
                    self.assertEqual(listeners, 3)

    @unittest.skipUnless(ipv6_loopback(), "no ::1 on this machine")
    def test_remoteip_with_an_ipv6_proxy(self):
        # The proxy is ::1; clients on 127.0.0.1 and 127.0.0.2 are not trusted.
        h = self.httpd(
            modules=["remoteip"], files=FILES, listen6=True,
            directives="velloqEnabled On\nvelloqConnectionAddress On\n"
                       "RemoteIPHeader X-Forwarded-For\nRemoteIPTrustedProxy ::1\n")
        rows = [
            ("IPv6 client through the proxy", {"X-Forwarded-For": "2001:db8::77"}, "::1", "[2001:db8::77]:0"),
            ("IPv4 client through the proxy", {"X-Forwarded-For": "203.0.113.9"}, "::1", "203.0.113.9:0"),
            ("proxy itself", {}, "::1", "[::1]:0"),
            ("untrusted client forging IPv6", {"X-Forwarded-For": "2001:db8::66"}, "127.0.0.1", "127.0.0.1:0"),
            ("untrusted client forging IPv4", {"X-Forwarded-For": "203.0.113.10"}, "127.0.0.2", "127.0.0.2:0"),
        ]
        expected = []
        for label, headers, source, identity in rows:
            with self.subTest(label):
                host = "::1" if ":" in source else "127.0.0.1"
                self.segment(h, headers, source=source, host=host)
                expected.append(identity)
                slots, _ = listed(h)
                self.assertEqual([ip for ip, _ in slots], expected)


if __name__ == "__main__":
    unittest.main()
