"""Listening hours and sessions in the metrics: they agree with the session
log line for line, and the Prometheus rules shipped in packaging/ pass
promtool's checks and name metrics the module really serves."""

import json
import os
import re
import subprocess
import time
import unittest

from status_support import STATUS_PATH, StatusTestCase, parse_metrics, promtool_check, status_location
from velloq_httpd import raw_request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RULES = os.path.join(REPO, "packaging", "prometheus")
SEGMENT = b"A" * 1880
TTL = 2


class Audience(StatusTestCase):
    def test_metrics_agree_with_the_lines(self):
        h = self.httpd(directives="velloqEnabled On\nvelloqTtl %d\nvelloqSessionLog logs/sessions.log\n%s"
                       % (TTL, status_location()),
                       files={"tv/seg.ts": SEGMENT, "radio/seg.ts": SEGMENT})
        # Twelve listeners on two streams, each with its own rhythm: some
        # come once, some every second for a few seconds, one comes back
        # after its time to live (two sessions).
        plan = []
        for n in range(12):
            stream = "/tv/" if n % 2 else "/radio/"
            plan.append((n, stream, [0] + [k for k in range(1, n % 4 + 1)]))
        plan.append((12, "/tv/", [0, 1, TTL + 3, TTL + 4]))
        start = time.time()
        for second in range(TTL + 5):
            for n, stream, seconds in plan:
                if second in seconds:
                    r = raw_request(h.port, "GET", stream + "seg.ts",
                                    headers={"X-Forwarded-For": "10.8.0.%d" % (n + 1)})
                    self.assertEqual(r.status, 200)
            time.sleep(max(0, start + second + 1 - time.time()))

        live = parse_metrics(h.get(STATUS_PATH + "?metrics").text())
        self.assertGreater(live['velloq_listening_seconds_total{stream="/tv/"}'], 0)

        path = os.path.join(h.root, "logs", "sessions.log")
        deadline = time.time() + 30
        lines = []
        while time.time() < deadline:
            with open(path) as f:
                lines = [json.loads(l) for l in f if l.strip()]
            if len(lines) >= 14:
                break
            time.sleep(0.5)
        self.assertEqual(len(lines), 14, lines)
        metrics = parse_metrics(h.get(STATUS_PATH + "?metrics").text())
        for stream in ("/tv/", "/radio/"):
            mine = [l for l in lines if l["stream"] == stream]
            self.assertEqual(metrics['velloq_listening_seconds_total{stream="%s"}' % stream],
                             sum(l["seconds"] for l in mine), stream)
            self.assertEqual(metrics['velloq_sessions_total{stream="%s"}' % stream], len(mine), stream)
        self.assertEqual(metrics["velloq_session_duration_seconds_count"], 14)
        self.assertEqual(metrics["velloq_session_duration_seconds_sum"], sum(l["seconds"] for l in lines))
        self.assertEqual(metrics['velloq_session_duration_seconds_bucket{le="10.0"}'], 14)
        # The counters never went back between the two scrapes.
        for name, value in live.items():
            if name.startswith(("velloq_listening_seconds_total", "velloq_sessions_total")):
                self.assertGreaterEqual(metrics[name], value, name)
        rc, out = promtool_check(h.get(STATUS_PATH + "?metrics").text())
        self.assertEqual(rc, 0, out)

        status = json.loads(h.get(STATUS_PATH + "?json").body)
        streams = {s["stream"]: s for s in status["streams"]}
        self.assertEqual(streams["/tv/"]["listening_seconds_today"],
                         metrics['velloq_listening_seconds_total{stream="/tv/"}'])
        self.assertEqual(streams["/tv/"]["listeners"], 0)

        # Every metric the shipped rules read is one the module serves.
        with open(os.path.join(RULES, "velloq.rules.yml")) as f:
            expressions = " ".join(line for line in f if line.strip().startswith("expr:"))
        served = {re.sub(r"\{.*", "", k) for k in list(metrics) + list(live)}
        read = set(re.findall(r"(?<![:\w])(velloq_[a-z_]+)\b", expressions))
        self.assertGreaterEqual(len(read), 4, read)
        for name in read:
            self.assertIn(name, served, name)

    def test_promtool_checks_the_shipped_rules(self):
        for args in (["check", "rules", "velloq.rules.yml"], ["test", "rules", "velloq.rules.test.yml"]):
            p = subprocess.run(["promtool"] + args, cwd=RULES, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout.decode("latin-1"))
            self.assertIn("SUCCESS", p.stdout.decode("latin-1"))


if __name__ == "__main__":
    unittest.main()
