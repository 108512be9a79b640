"""Counting behind a cache: Debian's nginx with proxy_cache in front of the
origin, configured as docs/proxy.md says. 200 players, each from a loopback
address of its own, are each counted once; addresses they forge in
X-Forwarded-For count nobody; the segments still come from the cache (the
origin sees each once) while every playlist and manifest request reaches the
origin."""

import collections
import re
import socket
import unittest

import nginx_cache
from nginx_cache import Nginx
from velloq_httpd import HttpdTestCase, parse_json_report, read_response, request_bytes, require_root

PLAYERS = 200
SEGMENTS = 3

# The origin side of the recipe (docs/proxy.md), and the module counting
# what mod_remoteip decided.
ORIGIN = nginx_cache.ORIGIN + """
velloqEnabled On
velloqConnectionAddress On
"""

PLAYLIST = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + "".join(
    "#EXTINF:2.0,\nseg-%d.ts\n" % n for n in range(1, SEGMENTS + 1))
MANIFEST = """<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT2S"
     availabilityStartTime="2026-01-01T00:00:00Z" profiles="urn:mpeg:dash:profile:isoff-live:2011">
</MPD>
"""


class Player:
    """One player on a loopback address of its own, with one keep-alive
    connection to the cache."""

    def __init__(self, port, address, forged=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.bind((address, 0))
        self.sock.connect(("127.0.0.1", port))
        self.headers = [("User-Agent", "velloq-cache-player")]
        if forged:
            self.headers.append(("X-Forwarded-For", forged))

    def get(self, path):
        self.sock.sendall(request_bytes("GET", path, self.headers))
        r = read_response(self.sock)
        if r.status != 200:
            raise AssertionError("%s answered %d" % (path, r.status))
        return r

    def close(self):
        self.sock.close()


class BehindCache(HttpdTestCase):
    def setUp(self):
        super().setUp()
        require_root()

    def test_every_player_counted_segments_cached(self):
        files = {"live/stream.m3u8": PLAYLIST, "live/stream.mpd": MANIFEST}
        for n in range(1, SEGMENTS + 1):
            files["live/seg-%d.ts" % n] = b"T" * 18800
            files["live/chunk-%d.m4s" % n] = b"M" * 9400
        h = self.httpd(modules=["remoteip", "headers"], directives=ORIGIN, live_directives=nginx_cache.ORIGIN_LIVE,
                       files=files)
        # the cache of the recipe, saying in a header whether it answered
        cache = Nginx(h.port, location="/live/",
                      extra=["add_header X-Cache-Status $upstream_cache_status always;"])
        self.addCleanup(cache.stop)

        cache_status = collections.Counter()
        for k in range(PLAYERS):
            address = "127.0.%d.%d" % (1 + k // 250, 2 + k % 250)
            # Every other player puts an address of its own choosing in front.
            player = Player(cache.port, address, forged="6.6.%d.%d" % (k // 250, k % 250) if k % 2 else None)
            try:
                hls = k % 4 < 2
                for refresh in range(2):
                    r = player.get("/live/stream.m3u8" if hls else "/live/stream.mpd")
                    self.assertEqual(r.header("Cache-Control"), "no-cache")
                    cache_status[("playlist", r.header("X-Cache-Status"))] += 1
                    for n in range(1, SEGMENTS + 1):
                        r = player.get("/live/seg-%d.ts" % n if hls else "/live/chunk-%d.m4s" % n)
                        cache_status[("segment", r.header("X-Cache-Status"))] += 1
            finally:
                player.close()

        report = parse_json_report(h.get("/live/report.json").body)
        addresses = [a["ip"].rsplit(":", 1)[0] for a in report["addresses"]]
        self.assertEqual(report["velloq"]["source"]["listeners"], PLAYERS)
        self.assertEqual(len(set(addresses)), PLAYERS)
        self.assertEqual([a for a in addresses if not a.startswith("127.")], [], "a forged address was counted")
        self.assertNotIn("127.0.0.1", addresses, "the cache itself was counted")

        # The origin's own access log: each segment once, every playlist.
        origin = collections.Counter()
        for line in h.access_log().splitlines():
            m = re.search(r'"GET (\S+) HTTP', line)
            if m and m.group(1).startswith("/live/") and "report" not in m.group(1):
                origin[m.group(1)] += 1
        per_segment = {p: n for p, n in origin.items() if p.endswith((".ts", ".m4s"))}
        print("\norigin requests per segment: %s" % dict(sorted(per_segment.items())))
        print("cache answers: %s" % dict(cache_status))
        self.assertEqual(len(per_segment), 2 * SEGMENTS)
        self.assertEqual(set(per_segment.values()), {1})
        self.assertEqual(origin["/live/stream.m3u8"] + origin["/live/stream.mpd"], 2 * PLAYERS)
        self.assertEqual(cache_status[("segment", "HIT")], 2 * PLAYERS * SEGMENTS - 2 * SEGMENTS)


if __name__ == "__main__":
    unittest.main()
