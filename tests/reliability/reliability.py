"""Shared pieces of the reliability suite: the integration harness, the
long/short switch, report readers and what /proc tells about httpd.

The suite runs against the same real httpd as the integration tests; this
module only adds what load, restarts and faults need on top of it.
"""

import os
import re
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from velloq_httpd import (  # noqa: E402,F401  (re-exported for the tests)
    EXTENDED_STATUS, Httpd, HttpdTestCase, MPM_SETTINGS, decode_chunked, parse_json_report,
    parse_xml_report, raw_request, require_root, socket_count, started_pool)

# VELLOQ_LONG=1 selects the long variants: more requests, clients and rounds.
LONG = os.environ.get("VELLOQ_LONG", "") not in ("", "0")


def scale(default, long):
    return long if LONG else default


# -- reports ------------------------------------------------------------------

def xml_report(h, kind="infos", timeout=30):
    r = h.get("/%s.%s" % (kind, kind), timeout=timeout)
    if r.status != 200:
        raise AssertionError("%s report answered %d" % (kind, r.status))
    return parse_xml_report(r.body)


def json_report(h, kind="json", timeout=30):
    r = h.get("/%s.%s" % (kind, kind), timeout=timeout)
    if r.status != 200:
        raise AssertionError("%s report answered %d" % (kind, r.status))
    return parse_json_report(r.body)


def slot_hits(h, timeout=30):
    """The occupied slots of the json report as {identity: hits}, identity
    being "a.b.c.d:hash" as the report prints it."""
    return {a["ip"]: a["hits"] for a in json_report(h, timeout=timeout)["addresses"]}


def slot_list(h, timeout=30):
    """The occupied slots of the json report, in slot order."""
    return json_report(h, timeout=timeout)["addresses"]


def agent_hash(agent):
    """The listener hash of a user agent as the reports print it: the sum of
    its bytes read as signed 8-bit values, in 32 bits, as lower-case hex."""
    if isinstance(agent, str):
        agent = agent.encode("latin-1")
    total = sum(b - 256 if b > 127 else b for b in agent)
    return "%x" % (total & 0xffffffff)


# -- requests -------------------------------------------------------------------

def send_raw(port, payload, timeout=30):
    """Sends bytes exactly as given on a fresh connection and returns
    (status, whole response) once the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(payload)
        data = b""
        while True:
            more = sock.recv(65536)
            if not more:
                break
            data += more
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else None
    return status, data


def run_threads(count, target, *args):
    """Runs target(index, *args) in count threads and returns their results
    in index order; an exception in a thread is re-raised here."""
    results = [None] * count
    errors = []

    def body(i):
        try:
            results[i] = target(i, *args)
        except BaseException as e:  # noqa: BLE001 - reported to the caller
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(interval)


# -- /proc --------------------------------------------------------------------

def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def busy_workers(h):
    """BusyWorkers from mod_status (the asking request itself included)."""
    r = h.get("/server-status?auto", timeout=30)
    for line in r.text().splitlines():
        if line.startswith("BusyWorkers:"):
            return int(line.split(":")[1])
    raise AssertionError("no BusyWorkers in server-status:\n" + r.text())


STATUS = EXTENDED_STATUS


def workers_in_wait(h, mark, path):
    """How many workers have a request for path in the segment wait, from
    the "segment stat failure" traces (velloqDebug 1) written since mark."""
    name = re.escape(os.path.join(h.live, path.lstrip("/")))
    found = re.findall(r"\[pid (\d+)(?::tid (\d+))?\] segment stat failure  " + name + "$",
                       h.error_log()[mark:], re.M)
    return len(set(found))


def workers_serving(h, path):
    """How many workers are busy with a GET of path, from mod_status's
    table (STATUS, with ExtendedStatus): rows in state W with that request.
    Needs no trace, so it works at velloqDebug 0."""
    page = h.get("/server-status", timeout=30).text()
    wanted = "GET %s HTTP/1.1</td>" % path
    return sum(1 for row in re.findall(r"<tr>(.*?)</tr>", page, re.S)
               if "<td><b>W</b>" in row and wanted in row)
