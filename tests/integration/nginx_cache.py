"""Debian's nginx as the cache of docs/proxy.md in front of an origin on
loopback, in a server root of its own: it forwards the client's address
and caches what the origin lets it cache, with proxy_cache_lock on. The
behind-a-cache test and the nginx benchmark put it in front of httpd.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from velloq_httpd import free_port

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# The origin's side of the recipe, for httpd with mod_remoteip and
# mod_headers: mod_remoteip believes the cache alone, and the answers tell
# any cache to keep segments a minute and to pass every playlist and
# manifest (mod_headers sets it on successful answers only).
ORIGIN = """
RemoteIPHeader X-Forwarded-For
RemoteIPInternalProxy 127.0.0.1
"""
ORIGIN_LIVE = """
<FilesMatch "\\.(m3u8|mpd)$">
    Header set Cache-Control "no-cache"
</FilesMatch>
<FilesMatch "\\.(ts|m4s|mp4)$">
    Header set Cache-Control "public, max-age=60"
</FilesMatch>
"""

CONF = """
worker_processes 2;
user www-data;
pid {root}/nginx.pid;
error_log {root}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
    access_log {access_log};
    client_body_temp_path {root}/tmp/body;
    proxy_temp_path {root}/tmp/proxy;
    fastcgi_temp_path {root}/tmp/fastcgi;
    uwsgi_temp_path {root}/tmp/uwsgi;
    scgi_temp_path {root}/tmp/scgi;
    proxy_cache_path {root}/cache levels=1:2 keys_zone=live:10m max_size={max_size} inactive=10m use_temp_path=off;
    upstream origin {{
        server 127.0.0.1:{origin};
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        location {location} {{
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_cache live;
            proxy_cache_lock on;
{extra}        }}
    }}
}}
"""


class Nginx:
    """The cache, started at once, listening on self.port. location is the
    path it caches; extra, lines added to that location; access_log, whether
    it logs each request; connections, each worker's connections."""

    def __init__(self, origin_port, location="/", extra=(), access_log=True, connections=1024,
                 max_size="256m"):
        self.root = tempfile.mkdtemp(prefix="velloq-nginx-")
        os.chmod(self.root, 0o755)
        for d in ("tmp", "cache"):
            os.makedirs(os.path.join(self.root, d))
            shutil.chown(os.path.join(self.root, d), "www-data", "www-data")
        self.port = free_port()
        conf = os.path.join(self.root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(root=self.root, origin=origin_port, port=self.port, location=location,
                                connections=connections, max_size=max_size,
                                access_log=os.path.join(self.root, "access.log") if access_log else "off",
                                extra="".join("            %s\n" % x for x in extra)))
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
        """A graceful stop, a kill of its process group after 20 s; the
        server root goes with it."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)
