"""Live listeners per stream on the status pages: a listener belongs to the
directory of its latest playlist or segment request and moves with it, the
per-stream counts add up to the total, and the listener reports stay as they
were."""

import json
import time
import unittest

from velloq_httpd import parse_xml_report
from status_support import STATUS_PATH, StatusTestCase, parse_metrics, promtool_check, status_location

SEGMENT = b"S" * 2048
PLAYLIST = b"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg.ts\n"
FILES = {
    "ch1/index.m3u8": PLAYLIST,
    "ch1/seg.ts": SEGMENT,
    "ch2/seg.ts": SEGMENT,
    "ch2/720p/seg.m4s": SEGMENT,
    "seg.ts": SEGMENT,
}

A = {"X-Forwarded-For": "192.0.2.1"}
B = {"X-Forwarded-For": "2001:db8::2"}
C = {"X-Forwarded-For": "192.0.2.3"}


class StreamCounts(StatusTestCase):
    def streams(self, h):
        """The per-stream counts of ?json and of ?metrics, which must agree,
        and add up to the total listeners of both. ?json also lists a stream
        that has listening time but nobody listening now (listeners 0); the
        gauge leaves such a stream out."""
        data = json.loads(h.get(STATUS_PATH + "?json").body)
        names = [s["stream"] for s in data["streams"]]
        self.assertEqual(len(set(names)), len(names), "a stream listed twice")
        from_json = {s["stream"]: s["listeners"] for s in data["streams"] if s["listeners"] > 0}
        text = h.get(STATUS_PATH + "?metrics").text()
        samples = parse_metrics(text)
        prefix = 'velloq_stream_listeners{stream="'
        from_metrics = {k[len(prefix):-2]: int(v) for k, v in samples.items() if k.startswith(prefix)}
        self.assertEqual(from_metrics, from_json)
        self.assertEqual(sum(from_json.values()), data["listeners"])
        self.assertEqual(samples["velloq_listeners"], data["listeners"])
        return from_json

    def get(self, h, path, who):
        r = h.get(path, headers=who)
        self.assertEqual(r.status, 200, path)

    def test_listeners_move_between_streams(self):
        for mpm in ("event", "prefork"):
            with self.subTest(mpm=mpm):
                h = self.httpd(mpm=mpm, files=FILES,
                               directives="velloqEnabled On\nvelloqTtl 2\n" + status_location())
                steps = [
                    ("A opens ch1", [("/ch1/index.m3u8", A), ("/ch1/seg.ts", A)], {"/ch1/": 1}),
                    ("B and C join", [("/ch1/seg.ts", B), ("/ch2/seg.ts", C)], {"/ch1/": 2, "/ch2/": 1}),
                    ("B takes the 720p rendition", [("/ch2/720p/seg.m4s", B)],
                     {"/ch1/": 1, "/ch2/": 1, "/ch2/720p/": 1}),
                    ("A zaps to ch2", [("/ch2/seg.ts", A)], {"/ch2/": 2, "/ch2/720p/": 1}),
                    ("C goes to the root", [("/seg.ts", C)], {"/": 1, "/ch2/": 1, "/ch2/720p/": 1}),
                ]
                for label, requests, expected in steps:
                    for path, who in requests:
                        self.get(h, path, who)
                    self.assertEqual(self.streams(h), expected, label)

                # The listener reports know nothing of streams and stay as before.
                report = parse_xml_report(h.get("/x.infos").body)
                self.assertEqual(report["listeners"], 3)
                self.assertEqual([s["ip"] for s in report["addresses"]],
                                 ["192.0.2.1:0", "[2001:db8::2]:0", "192.0.2.3:0"])

                rc, out = promtool_check(h.get(STATUS_PATH + "?metrics").text())
                self.assertEqual(rc, 0, out)

                # Expired listeners leave their streams.
                time.sleep(3.2)
                self.assertEqual(self.streams(h), {})


if __name__ == "__main__":
    unittest.main()
