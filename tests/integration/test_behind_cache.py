"""Counting behind a cache: Debian's nginx with proxy_cache in front of the
origin, configured as docs/proxy.md says. 200 players, each from a loopback
address of its own, are each counted once; addresses they forge in
X-Forwarded-For count nobody; the segments still come from the cache (the
origin sees each once) while every playlist and manifest request reaches the
origin."""

import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from velloq_httpd import (HttpdTestCase, free_port, parse_json_report, read_response, request_bytes,
                          require_root)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PLAYERS = 200
SEGMENTS = 3

# The origin side of the recipe (docs/proxy.md): mod_remoteip believes the
# cache alone, the module counts what mod_remoteip decided, and the answers
# tell any cache to keep segments and to pass every playlist and manifest.
ORIGIN = """
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
velloqEnabled On
velloqConnectionAddress On
"""
ORIGIN_LIVE = """
    <FilesMatch "\\.(m3u8|mpd)$">
        Header set Cache-Control "no-cache"
    </FilesMatch>
    <FilesMatch "\\.(ts|m4s|mp4)$">
        Header set Cache-Control "public, max-age=60"
    </FilesMatch>
"""

# The cache side of the recipe: forward the client's address, cache what the
# origin lets it cache.
NGINX_CONF = """
worker_processes 2;
user www-data;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log {root}/access.log;
    client_body_temp_path {root}/tmp/body;
    proxy_temp_path {root}/tmp/proxy;
    fastcgi_temp_path {root}/tmp/fastcgi;
    uwsgi_temp_path {root}/tmp/uwsgi;
    scgi_temp_path {root}/tmp/scgi;
    proxy_cache_path {root}/cache levels=1:2 keys_zone=live:10m max_size=256m inactive=10m use_temp_path=off;
    upstream origin {{
        server 127.0.0.1:{origin};
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        location /live/ {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_cache live;
            proxy_cache_lock on;
            add_header X-Cache-Status $upstream_cache_status always;
        }}
    }}
}}
"""

PLAYLIST = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + "".join(
    "#EXTINF:2.0,\nseg-%d.ts\n" % n for n in range(1, SEGMENTS + 1))
MANIFEST = """<?xml version="1.0"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT2S"
     availabilityStartTime="2026-01-01T00:00:00Z" profiles="urn:mpeg:dash:profile:isoff-live:2011">
</MPD>
"""


class Nginx:
    def __init__(self, origin_port):
        self.root = tempfile.mkdtemp(prefix="velloq-nginx-")
        os.chmod(self.root, 0o755)
        for d in ("tmp", "cache"):
            os.makedirs(os.path.join(self.root, d))
        shutil.chown(os.path.join(self.root, "cache"), "www-data", "www-data")
        shutil.chown(os.path.join(self.root, "tmp"), "www-data", "www-data")
        self.port = free_port()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(root=self.root, origin=origin_port, port=self.port))
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.root, "-c", conf, "-e", os.path.join(self.root, "error.log"),
             "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.time() + 20
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited:\n" + self.error_log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if time.time() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not listen:\n" + self.error_log())
                time.sleep(0.05)

    def error_log(self):
        try:
            with open(os.path.join(self.root, "error.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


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
        h = self.httpd(modules=["remoteip", "headers"], directives=ORIGIN, live_directives=ORIGIN_LIVE,
                       files=files)
        cache = Nginx(h.port)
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
