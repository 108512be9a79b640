"""Which address a listener is counted under: X-Forwarded-For by default, or
with velloqConnectionAddress On the connection's address as httpd sees it,
which mod_remoteip rewrites only for the proxies it trusts."""

import socket
import unittest

from velloq_httpd import HttpdTestCase, parse_xml_report, read_response, request_bytes, require_root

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


if __name__ == "__main__":
    unittest.main()
