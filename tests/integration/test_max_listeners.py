"""velloqMaxListeners: the table's size, set at start. 10,000 listeners in a
table of 20,000 are every one counted, the reports and the metrics say the
size, and the status pages list the busiest hundred, not ten thousand rows."""

import re
import socket
import threading
import unittest

from status_support import STATUS_PATH, StatusTestCase, parse_metrics, status_location
from velloq_httpd import parse_json_report, parse_xml_report, read_response, request_bytes

SEGMENT = b"L" * 1880
LISTENERS = 10000
THREADS = 8


def listen_all(port, addresses):
    """Each address once, over a few keep-alive connections."""
    errors = []

    def run(part):
        sock = None
        try:
            for n, address in enumerate(part):
                # httpd ends a keep-alive connection after 100 requests.
                if n % 100 == 0:
                    if sock is not None:
                        sock.close()
                    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                sock.sendall(request_bytes("GET", "/seg.ts", {"X-Forwarded-For": address}))
                r = read_response(sock)
                if r.status != 200:
                    errors.append((address, r.status))
        except OSError as e:
            errors.append(e)
        finally:
            if sock is not None:
                sock.close()

    threads = [threading.Thread(target=run, args=(addresses[k::THREADS],)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return errors


class MaxListeners(StatusTestCase):
    def test_refused_sizes(self):
        from velloq_httpd import Httpd
        for value in ("0", "65537", "none", "-5"):
            h = Httpd(directives="velloqEnabled On\nvelloqMaxListeners %s\n" % value)
            try:
                rc, out = h.syntax_check()
            finally:
                h.cleanup()
            self.assertNotEqual(rc, 0, value)
            self.assertIn("velloqMaxListeners takes a number of listener slots from 1 to 65536", out)

    def test_ten_thousand_listeners(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                self.check(mpm)

    def check(self, mpm):
        h = self.httpd(mpm=mpm, directives="velloqEnabled On\nvelloqMaxListeners 20000\n" + status_location(),
                       files={"seg.ts": SEGMENT})
        addresses = ["10.%d.%d.%d" % (n >> 16, (n >> 8) & 255, n & 255) for n in range(1, LISTENERS + 1)]
        self.assertEqual(listen_all(h.port, addresses), [])
        # The busiest hundred: these ask five more times each.
        busiest = addresses[5000:5100]
        for _ in range(5):
            self.assertEqual(listen_all(h.port, busiest), [])

        report = parse_json_report(h.get("/x.json").body)
        self.assertEqual(report["velloq"]["source"]["listeners"], LISTENERS)
        self.assertEqual(report["velloq"]["source"]["max_listeners"], 20000)
        self.assertEqual(len(report["addresses"]), LISTENERS)
        self.assertEqual({a["ip"].rsplit(":", 1)[0] for a in report["addresses"]}, set(addresses))
        self.assertEqual(parse_xml_report(h.get("/x.stats").body)["max_listeners"], 20000)

        metrics = parse_metrics(h.get(STATUS_PATH + "?metrics").text())
        self.assertEqual(metrics["velloq_listeners"], LISTENERS)
        self.assertEqual(metrics["velloq_table_slots"], 20000)
        self.assertEqual(metrics["velloq_table_slots_taken"], LISTENERS)
        self.assertEqual(metrics["velloq_registrations_total"], LISTENERS + 500)

        import json
        status = json.loads(h.get(STATUS_PATH + "?json").body)
        self.assertEqual(status["addresses_total"], LISTENERS)
        self.assertEqual(status["slots"], 20000)
        self.assertEqual(sorted(a["ip"].rsplit(":", 1)[0] for a in status["addresses"]), sorted(busiest))
        page = h.get(STATUS_PATH).text()
        rows = re.findall(r'<td class="ip">([0-9.]+):', page)
        self.assertEqual(sorted(rows), sorted(busiest))
        self.assertIn("10000 / 20000", page)


if __name__ == "__main__":
    unittest.main()
