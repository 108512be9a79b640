"""Helpers for the tests of the velloq-status handler: the <Location> that
enables it, and a reader of the Prometheus text it serves."""

import re
import subprocess

from velloq_httpd import HttpdTestCase, require_root

STATUS_PATH = "/velloq-status"


def status_location(require="Require ip 127.0.0.1", path=STATUS_PATH):
    """The configuration an operator writes to enable the handler."""
    return """
<Location %s>
    SetHandler velloq-status
    %s
</Location>
""" % (path, require)


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def parse_metrics(text):
    """The samples of a text exposition as {"name{labels}": float}; comment
    lines are skipped. Raises on a line that is no sample."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        if not m:
            raise ValueError("not a sample line: %r" % line)
        out[m.group(1) + (m.group(2) or "")] = float(m.group(3))
    return out


def promtool_check(text):
    """Runs `promtool check metrics` on an exposition; returns (rc, output)."""
    p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    return p.returncode, p.stdout.decode("latin-1")


class StatusTestCase(HttpdTestCase):
    """Starts instances with what the status location needs: Require ip."""

    def setUp(self):
        super().setUp()
        require_root()

    def httpd(self, **kwargs):
        kwargs["modules"] = ["authz_host"] + list(kwargs.get("modules", ()))
        return super().httpd(**kwargs)
