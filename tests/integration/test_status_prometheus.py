"""Two edges scraped by Debian's real Prometheus: the total audience that
PromQL sums over the edges is what their own reports say, and a counter grows
by exactly the requests sent."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from velloq_httpd import free_port
from status_support import STATUS_PATH, StatusTestCase, status_location

PROMETHEUS = os.environ.get("VELLOQ_PROMETHEUS", shutil.which("prometheus") or "/usr/bin/prometheus")
SEGMENT = b"P" * 2048

CONFIG = """
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: velloq
    metrics_path: {path}
    params:
      metrics: ['']
    static_configs:
      - targets: [{targets}]
"""


class Prometheus:
    def __init__(self, targets):
        self.root = tempfile.mkdtemp(prefix="velloq-prom-")
        self.port = free_port()
        with open(os.path.join(self.root, "prometheus.yml"), "w") as f:
            f.write(CONFIG.format(path=STATUS_PATH, targets=", ".join("'%s'" % t for t in targets)))
        self.log = open(os.path.join(self.root, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + os.path.join(self.root, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(self.root, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("prometheus exited:\n" + self.log_text())
            try:
                with urllib.request.urlopen(self.url("/-/ready"), timeout=2) as r:
                    if r.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        self.stop()
        raise RuntimeError("prometheus did not become ready:\n" + self.log_text())

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def api(self, path, **params):
        with urllib.request.urlopen(self.url(path + "?" + urllib.parse.urlencode(params)), timeout=10) as r:
            data = json.loads(r.read())
        if data.get("status") != "success":
            raise AssertionError("%s: %r" % (path, data))
        return data["data"]

    def scalar(self, query):
        """The value of a query that gives one series, or None when it gives none."""
        result = self.api("/api/v1/query", query=query)["result"]
        if not result:
            return None
        if len(result) != 1:
            raise AssertionError("%s gave %d series" % (query, len(result)))
        return float(result[0]["value"][1])

    def wait_for(self, query, predicate, timeout=30):
        deadline = time.time() + timeout
        value = None
        while time.time() < deadline:
            value = self.scalar(query)
            if value is not None and predicate(value):
                return value
            time.sleep(0.25)
        raise AssertionError("%s stayed at %r" % (query, value))

    def log_text(self):
        with open(os.path.join(self.root, "prometheus.log"), "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class TwoEdges(StatusTestCase):
    def test_prometheus_sums_the_edges(self):
        if not os.path.exists(PROMETHEUS):
            raise unittest.SkipTest("prometheus is not installed (scripts/setup.sh test installs it)")
        edges = [self.httpd(mpm=mpm, directives="velloqEnabled On\n" + status_location(),
                            files={"seg.ts": SEGMENT})
                 for mpm in ("event", "prefork")]
        prom = Prometheus(["127.0.0.1:%d" % h.port for h in edges])
        self.addCleanup(prom.stop)

        # Both edges scraped once, before any load.
        prom.wait_for("count(up == 1)", lambda v: v == 2)
        prom.wait_for("count(velloq_registrations_total)", lambda v: v == 2)
        base = prom.scalar("sum(velloq_registrations_total)")
        self.assertEqual(base, 0)

        # A known load: 5 listeners on the first edge, 7 on the second, each
        # fetching a few segments.
        sent = 0
        for h, listeners, fetches in ((edges[0], 5, 2), (edges[1], 7, 3)):
            for n in range(listeners):
                for _ in range(fetches):
                    r = h.get("/seg.ts", headers={"X-Forwarded-For": "10.9.%d.%d" % (h.port % 200, n)})
                    self.assertEqual(r.status, 200)
                    sent += 1
        reported = sum(json.loads(h.get("/velloq.json").body)["velloq"]["source"]["listeners"] for h in edges)
        self.assertEqual(reported, 12)

        total = prom.wait_for("sum(velloq_listeners)", lambda v: v == reported)
        self.assertEqual(total, reported)
        grown = prom.wait_for("sum(velloq_registrations_total)", lambda v: v >= base + sent)
        self.assertEqual(grown - base, sent)
        self.assertEqual(prom.scalar('sum(velloq_requests_total{outcome="ready"})'), sent)
        # Nothing more arrives however often the edges are scraped.
        time.sleep(2.5)
        self.assertEqual(prom.scalar("sum(velloq_registrations_total)") - base, sent)
        self.assertEqual(prom.scalar("sum(velloq_listener_peak)"), 12)
        self.assertEqual(prom.scalar("count(velloq_build_info)"), 2)
        # The requests-per-second query of docs/metrics.md is one a server accepts.
        rate = prom.scalar("sum(rate(velloq_requests_total[10s]))")
        self.assertIsNotNone(rate)
        self.assertGreaterEqual(rate, 0)


if __name__ == "__main__":
    unittest.main()
