#!/usr/bin/env python3
"""Load benchmark: plain httpd against httpd with mod_velloq, side by side.

Starts httpd instances on loopback that differ only in what serves the live
directory: the plain one serves it as static files and loads no mod_velloq at
all; the module one routes it through SetHandler velloq-handler with
velloqEnabled On; the optional baseline is the same with another build of
the module (--variant; one built from an earlier git revision, say); a
second plain instance is the control. wrk drives them in turn (A B C A B C per round,
rounds outermost) over a ready ~188 KiB segment and a small
playlist, with requests cycling through distinct X-Forwarded-For identities;
the client's and the servers' CPUs are kept from idling (BusyCpus).
Then the reports over a full table, and the module's chunked delivery of a
file that became ready while its request waited, against httpd's own delivery
of the same file.

Writes results.json and load.csv into --out, a directory of the build tree
(bench/run.sh: build-bench/bench-results/parts/PART); bench/report.py turns
them into the committed summary and report. --quick is the short smoke run;
--check fails (exit 1) unless every number is sane.
"""

import argparse
import contextlib
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import threading
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import velloq_httpd as vh  # noqa: E402

LUA = os.path.join(HERE, "identities.lua")
SEGMENT_SIZE = 188 * 1026               # 188.4 KiB of whole TS packets: ~2 s at 770 kbit/s
TABLE_SLOTS = 512
# After the last write in a directory the module's watch asks the kernel for
# the directory's writes for the settle time (velloqSettle, 5 s by default),
# and while it does, every read of a file there costs the kernel a look at
# the directory. The load rows measure a directory nobody writes meanwhile.
QUIET_AFTER_WRITES = 6.0

# httpd settings the comparison runs under; both instances of a point share one.
SETTINGS = {
    "mmap-off": "EnableMMAP Off\nEnableSendfile Off\n",
    "defaults": "EnableMMAP On\nEnableSendfile Off\n",     # httpd's (and Debian's) own defaults
    "sendfile": "EnableMMAP Off\nEnableSendfile On\n",
    # mmap-off's directives, with a writer in the live directory throughout (Writers)
    "written": "EnableMMAP Off\nEnableSendfile Off\n",
}
COMMON = """
KeepAlive On
MaxKeepAliveRequests 0
"""


def mpm_settings(mpm, connections):
    """A fixed pool of workers large enough for the most connections, made at
    start and never shrunk, so no point measures process creation. (A process
    of the event MPM whose workers are all busy closes kept-alive connections,
    which wrk counts as errors and reconnects; its processes do not share the
    connections evenly, so the pool has twice the workers of the most
    connections: with exactly as many, one process of four held more than its
    64 threads, and every instance lost connections at 256.)"""
    if mpm == "event":
        return """
StartServers 8
ServerLimit 8
ThreadsPerChild 64
ThreadLimit 64
MaxRequestWorkers 512
MinSpareThreads 64
MaxSpareThreads 512
"""
    n = max(16, connections)
    return f"""
StartServers {n}
ServerLimit {n}
MaxRequestWorkers {n}
MinSpareServers 1
MaxSpareServers {n}
"""


class BenchHttpd(vh.Httpd):
    """An instance for the benchmark: no access log, warn-level error log,
    and mod_velloq loaded only where it serves the live directory."""

    def __init__(self, label, module, mpm, setting, connections):
        directives = "velloqEnabled On\n" if module else ""
        super().__init__(mpm=mpm, directives=directives,
                         extra=COMMON + SETTINGS[setting], log_level="warn",
                         mpm_settings=mpm_settings(mpm, connections), handler=module is not None)
        self.label = label
        self.module = module

    def config_text(self):
        text = super().config_text()
        text = re.sub(r"^CustomLog .*$", "", text, flags=re.M)
        load = "LoadModule velloq_module %s" % os.path.abspath(self.module) if self.module else ""
        return re.sub(r"^LoadModule velloq_module .*$", lambda _: load, text, flags=re.M)

    def start(self, timeout=60):
        super().start(timeout=timeout)
        # prefork makes its children one by one; wait for the whole pool
        if self.mpm == "prefork":
            want = int(re.search(r"StartServers (\d+)", self.mpm_settings).group(1))
            deadline = time.time() + timeout
            while len(self.children()) < want and time.time() < deadline:
                time.sleep(0.2)
        return self


def pin(httpd, cpus):
    """Moves the instance (every process and thread) onto the server CPUs;
    processes it makes later inherit the parent's affinity."""
    if not cpus:
        return
    for pid in [httpd.proc.pid] + httpd.children():
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_plan():
    """Client and server CPU sets: on a machine of 8 or more CPUs wrk gets the
    first quarter and the servers the next half; on a smaller one nothing is
    pinned. VELLOQ_BENCH_CLIENT_CPUS / VELLOQ_BENCH_SERVER_CPUS override."""
    n = os.cpu_count() or 1
    client = os.environ.get("VELLOQ_BENCH_CLIENT_CPUS")
    server = os.environ.get("VELLOQ_BENCH_SERVER_CPUS")
    if client is None and server is None and n >= 8:
        c = max(2, n // 4)
        s = max(2, n // 2)
        client = "0-%d" % (c - 1)
        server = "%d-%d" % (c, c + s - 1)
    return client or "", server or ""


def cpu_list(cpus):
    """The CPUs of a list such as "0-2,5"."""
    out = []
    for part in cpus.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += range(int(a), int(b) + 1)
        elif part:
            out.append(int(part))
    return out


class BusyCpus:
    """Keeps the given CPUs (a list of numbers) from idling while it is entered: one spinning
    process per CPU at the idle scheduling class, which runs only when
    nothing else on that CPU can. A virtual machine's idle CPU halts, and
    waking it again goes through the host: at a few connections, where the
    CPUs idle between requests, that wake-up alone moved a rate by a fifth
    from one run to the next, for plain httpd against itself. Both instances
    of every comparison run under the same spinners."""

    def __init__(self, cpus):
        self.cpus = cpus
        self.procs = []

    def __enter__(self):
        if shutil.which("chrt") is None:
            return self
        for cpu in self.cpus:
            self.procs.append(subprocess.Popen(
                ["taskset", "-c", str(cpu), "chrt", "--idle", "0", sys.executable, "-c", "while True: pass"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []
        return False


class Writers:
    """An encoder's writes in the live directory of every instance while it
    is entered: a new file every 2 s, 4 KiB appended to it 20 times a second,
    the oldest removed, as a live stream's segments come and go. The load
    rows' requests still ask for the files written before; the module's
    watch then asks the kernel for the directory's writes, and every read
    of any file in it costs the kernel a look at the directory."""

    def __init__(self, servers):
        self.servers = servers
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        n = 0
        while not self.stop.is_set():
            files = [open(os.path.join(h.live, "writing-%d.ts" % n), "wb", buffering=0) for h in self.servers]
            for _ in range(40):
                for f in files:
                    f.write(b"\x47" * 4096)
                if self.stop.wait(0.05):
                    break
            for f in files:
                f.close()
            for h in self.servers:
                old = os.path.join(h.live, "writing-%d.ts" % (n - 3))
                if os.path.exists(old):
                    os.unlink(old)
            n += 1

    def __enter__(self):
        self.thread.start()
        # the first creation is seen, and the watches ask for writes, at once
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        return False


def cpu_count(cpus):
    return len(cpu_list(cpus)) if cpus else (os.cpu_count() or 1)


def mix(h, args):
    """The identities an instance is sent: half IPv4 and half IPv6, except to
    a baseline built before IPv6 listeners (--variant-ipv4), which would read
    the IPv6 half as a few IPv4 ones (a shorter table, an unfair comparison)."""
    return "ipv4" if h.label == "baseline" and getattr(args, "variant_ipv4", False) else "mixed"


class Runner:
    def __init__(self, args):
        self.args = args
        self.client_cpus, self.server_cpus = cpu_plan()
        self.results = {"load": [], "reports": [], "chunked": [], "problems": []}

    # -- wrk ------------------------------------------------------------------

    def wrk(self, url, connections, duration, identities, mix="mixed", headers=()):
        threads = max(1, min(connections, cpu_count(self.client_cpus), 8))
        cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration,
               "--timeout", "10s", "-s", LUA]
        for header in headers:
            cmd += ["-H", header]
        cmd += [url, "--", str(identities), mix]
        if self.client_cpus:
            cmd = ["taskset", "-c", self.client_cpus] + cmd
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=duration + 60)
        out = p.stdout.decode("latin-1")
        m = re.search(r"^WRKJSON (\{.*\})$", out, flags=re.M)
        if p.returncode != 0 or not m:
            raise RuntimeError("wrk failed (%s):\n%s" % (p.returncode, out))
        r = json.loads(m.group(1))
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        r["non2xx"] = int(bad.group(1)) if bad else 0
        r["rps"] = r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0
        r["socket_errors"] = r["connect"] + r["read"] + r["write"] + r["timeout"]
        return r

    def note(self, text):
        print(text, flush=True)

    # -- instances ------------------------------------------------------------

    def instances(self, mpm, setting, connections, plain=True, variant=True, control=True):
        # "control" is a second plain httpd: its ratio to the first says how
        # much of any difference the machine's noise alone can make.
        wanted = [("plain", None)] if plain else []
        if plain and control:
            wanted.append(("control", None))
        wanted.append(("module", self.args.module))
        if variant and self.args.variant:
            wanted.append(("baseline", self.args.variant))
        out = []
        try:
            for label, module in wanted:
                h = BenchHttpd(label, module, mpm, setting, connections)
                h.start()
                out.append(h)
                pin(h, self.server_cpus)
                h.write("seg.ts", self.segment)
                h.write("live.m3u8", self.playlist)
        except Exception:
            self.stop(out)
            raise
        time.sleep(QUIET_AFTER_WRITES)
        return out

    def stop(self, servers):
        for h in servers:
            problem = stop_and_check(h)
            if problem is not None:
                self.results["problems"].append("%s: %s" % (h.label, problem))
                self.note("PROBLEM %s: %s" % (h.label, problem))

    # -- the parts ------------------------------------------------------------

    def load(self, mpm, setting, files, connections, rounds, duration):
        servers = self.instances(mpm, setting, max(connections))
        # the writers, when there are any, are stopped before the servers
        writers = Writers(servers) if setting == "written" else contextlib.nullcontext()
        try:
            with writers:
                for h in servers:  # warm every worker, fill the table
                    self.wrk(h.url("/seg.ts"), max(connections), self.args.warmup, self.args.identities, mix(h, self.args))
                for rnd in range(rounds):
                    for name in files:
                        for c in connections:
                            # the order turns by one instance every round, so that
                            # a machine speeding up or slowing down within a round
                            # favours no instance
                            shift = rnd % len(servers)
                            for h in servers[shift:] + servers[:shift]:
                                r = self.wrk(h.url("/" + name), c, duration, self.args.identities, mix(h, self.args))
                                r.update(mpm=mpm, setting=setting, file=name, connections=c,
                                         instance=h.label, round=rnd)
                                self.results["load"].append(r)
                                self.note("%-7s %-8s %-9s c=%-3d %-10s round %d: %8.0f req/s  p99 %6.2f ms%s" % (
                                    mpm, setting, name, c, h.label, rnd, r["rps"], r["p99_us"] / 1000.0,
                                    "  non-2xx %d errors %d" % (r["non2xx"], r["socket_errors"])
                                    if r["non2xx"] or r["socket_errors"] else ""))
        finally:
            self.stop(servers)

    def reports(self, rounds, duration, connections):
        # The plain instance serves, as static files, the very bytes the
        # module's reports answer with: what a report costs beyond httpd
        # sending that much text.
        servers = self.instances("event", "mmap-off", connections, control=False)
        plain, modules = servers[0], servers[1:]
        try:
            for h in modules:
                # 512 identities of their own fill whatever slots the others left
                self.wrk(h.url("/seg.ts"), 16, self.args.warmup, 512, mix(h, self.args))
                text = h.get("/x.json").text()
                slots = text.count('"ip":')
                if slots != TABLE_SLOTS:
                    self.results["problems"].append("%s: table holds %d slots, not %d" % (
                        h.label, slots, TABLE_SLOTS))
            for form in ("stats", "json"):
                plain.write("report.%s" % form, modules[0].get("/report.%s" % form).body)
            for rnd in range(rounds):
                for form in ("stats", "json"):
                    for h in servers:
                        r = self.wrk(h.url("/report.%s" % form), connections, duration, 0)
                        r.update(form=form, connections=connections, instance=h.label, round=rnd)
                        self.results["reports"].append(r)
                        self.note("report %-5s c=%d %-10s round %d: %8.0f req/s  p99 %6.2f ms" % (
                            form, connections, h.label, rnd, r["rps"], r["p99_us"] / 1000.0))
        finally:
            self.stop(servers)

    def chunked(self, rounds, size):
        servers = self.instances("event", "mmap-off", 16, variant=False, control=False)
        plain, module = servers
        try:
            payload = os.urandom(1 << 20) * (size >> 20)
            for h in servers:
                with open(os.path.join(h.root, "big.data"), "wb") as f:
                    f.write(payload)
                os.chmod(os.path.join(h.root, "big.data"), 0o644)
            for rnd in range(rounds):
                name = "big-%d.ts" % rnd
                # the file appears while the request waits: the module sends it
                waited = self.curl_async(module, "/" + name)
                time.sleep(0.3)
                os.link(os.path.join(module.root, "big.data"), os.path.join(module.live, name))
                os.link(os.path.join(plain.root, "big.data"), os.path.join(plain.live, name))
                # one transfer at a time, so none shares the loopback with another
                cases = [("module, waited (chunked by the module)", lambda: waited),
                         ("module, ready (declined, httpd sends it)",
                          lambda: self.curl_async(module, "/" + name)),
                         ("plain httpd", lambda: self.curl_async(plain, "/" + name))]
                for label, job in cases:
                    r = self.curl_result(job(), size)
                    r.update(path=label, round=rnd, size=size)
                    self.results["chunked"].append(r)
                    self.note("chunked %-42s round %d: %7.0f MB/s of body, status %s%s" % (
                        label, rnd, r["body_bytes_per_s"] / 1e6, r["status"],
                        ", chunked" if r["chunked"] else ""))
        finally:
            self.stop(servers)

    def curl_async(self, h, path):
        head = os.path.join(h.root, "curl-head-%d" % time.monotonic_ns())
        cmd = ["curl", "-s", "-o", "/dev/null", "-D", head, "--max-time", "120",
               "-w", "%{http_code} %{size_download} %{time_starttransfer} %{time_total}", h.url(path)]
        if self.client_cpus:
            cmd = ["taskset", "-c", self.client_cpus] + cmd
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT), head

    def curl_result(self, job, size):
        proc, head = job
        out = proc.communicate(timeout=150)[0].decode("latin-1").split()
        status, got, start, total = int(out[0]), int(out[1]), float(out[2]), float(out[3])
        with open(head, "rb") as f:
            headers = f.read().decode("latin-1").lower()
        body_time = max(total - start, 1e-6)
        return {"status": status, "bytes": got, "complete": got == size,
                "chunked": "transfer-encoding: chunked" in headers,
                "wait_s": start, "body_s": body_time, "body_bytes_per_s": got / body_time}

    # -- the whole run ------------------------------------------------------

    def run(self):
        a = self.args
        self.segment = bytes((i * 7) & 0xFF for i in range(SEGMENT_SIZE))
        self.playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1200\n" + \
            "".join("#EXTINF:2.000,\nseg-%d.ts\n" % (1200 + i) for i in range(6))
        started = time.time()
        self.results["machine"] = machine(self.client_cpus, self.server_cpus)
        files = ["seg.ts", "live.m3u8"]
        if a.quick:
            plan = dict(rounds=1, duration=2, connections=[16], pre_conn=[16],
                        settings=[], report_rounds=1, report_duration=1, chunk_rounds=1,
                        chunk_size=8 << 20)
        else:
            plan = dict(rounds=a.rounds, duration=a.duration, connections=[1, 16, 64, 256],
                        pre_conn=[1, 16, 64, 256], settings=["defaults", "sendfile", "written"],
                        report_rounds=a.rounds, report_duration=a.duration, chunk_rounds=5,
                        chunk_size=50 << 20)
        self.results["plan"] = dict(plan, identities=a.identities, quick=a.quick,
                                    files={"seg.ts": len(self.segment),
                                           "live.m3u8": len(self.playlist)},
                                    warmup=a.warmup, settings_text=SETTINGS, common=COMMON,
                                    event_mpm=mpm_settings("event", 256),
                                    prefork_mpm=mpm_settings("prefork", 256))
        if a.files:
            files = a.files.split(",")
        if a.connections:
            plan["connections"] = plan["pre_conn"] = [int(c) for c in a.connections.split(",")]
        parts = a.parts.split(",")
        busy = cpu_list(self.client_cpus) + cpu_list(self.server_cpus) if a.busy else []
        with BusyCpus(busy):
            self.run_parts(parts, files, plan)
        self.results["plan"]["busy_cpus"] = a.busy
        self.results["plan"]["parts"] = parts
        self.results["machine"]["load_average_end"] = os.getloadavg()
        self.results["elapsed_s"] = time.time() - started
        self.write()

    def run_parts(self, parts, files, plan):
        if "event" in parts:
            self.load("event", "mmap-off", files, plan["connections"], plan["rounds"], plan["duration"])
        if "prefork" in parts:
            self.load("prefork", "mmap-off", files, plan["pre_conn"], plan["rounds"], plan["duration"])
        if "settings" in parts:
            for s in plan["settings"]:
                self.load("event", s, ["seg.ts"], [64], plan["rounds"], plan["duration"])
        if "reports" in parts:
            self.reports(plan["report_rounds"], plan["report_duration"], 64)
        if "chunked" in parts:
            self.chunked(plan["chunk_rounds"], plan["chunk_size"])

    def write(self):
        a = self.args
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, "results.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        with open(os.path.join(a.out, "load.csv"), "w") as f:
            keys = ["mpm", "setting", "file", "connections", "instance", "round", "rps",
                    "p50_us", "p99_us", "requests", "non2xx", "socket_errors"]
            f.write(",".join(keys) + "\n")
            for r in self.results["load"]:
                f.write(",".join(str(r[k]) if not isinstance(r[k], float) else "%.1f" % r[k]
                                 for k in keys) + "\n")
        self.note("bench: done in %.0f s, results in %s" % (self.results["elapsed_s"], a.out))

    def check(self):
        """The sanity a smoke run must show: every rate non-zero, every
        response a success, the waited file chunked by the module and whole."""
        bad = list(self.results["problems"])
        for r in self.results["load"] + self.results["reports"]:
            if r["rps"] <= 0 or r["non2xx"] or r["status"] or r["socket_errors"]:
                bad.append("bad load point: %r" % r)
        for r in self.results["chunked"]:
            if r["status"] != 200 or not r["complete"] or r["body_bytes_per_s"] <= 0:
                bad.append("bad delivery: %r" % r)
            if r["path"].startswith("module, waited") != r["chunked"]:
                bad.append("chunked coding where it should not be, or not where it should: %r" % r)
        parts = self.args.parts.split(",")
        if ((("event" in parts or "prefork" in parts) and not self.results["load"]) or
                ("reports" in parts and not self.results["reports"]) or
                ("chunked" in parts and not self.results["chunked"])):
            bad.append("a part of the benchmark produced no numbers")
        for b in bad:
            print("CHECK FAILED: " + b, file=sys.stderr)
        return not bad


def benchmark_arguments(description):
    """The options every benchmark of make bench takes: the module, the
    directory its results go to, --quick for the short smoke run, --check
    to fail on figures that make no sense."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--module", required=True, help="mod_velloq.so to benchmark")
    p.add_argument("--out", required=True, help="directory for the results")
    p.add_argument("--quick", action="store_true", help="the short smoke run")
    p.add_argument("--check", action="store_true", help="exit 1 unless every number is sane")
    return p


def stop_and_check(h):
    """Stops a benchmark's server and removes it: the problem its error log
    shows, or None. A problem goes beside the figures, not in their way."""
    h.stop()
    problem = None
    try:
        h.assert_clean_log()
    except AssertionError as e:
        problem = str(e)
    h.cleanup()
    return problem


def write_results(directory, name, results, section):
    """A benchmark's raw results, NAME.json in directory, from which
    bench/report.py writes its section of the report, and that section as
    the benchmark alone wrote it, NAME.md, printed as well."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name + ".json"), "w") as f:
        json.dump(results, f, indent=1)
    with open(os.path.join(directory, name + ".md"), "w") as f:
        f.write(section)
    print(section)


def command_output(cmd):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=30).stdout.decode("latin-1").strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def machine(client_cpus, server_cpus):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.*)$", f.read(), flags=re.M)
            model = m.group(1) if m else ""
    except OSError:
        pass
    httpd = re.search(r"Server version: (.*)", command_output([vh.APACHE, "-v"]))
    return {
        "cpus": os.cpu_count(),
        "cpu_model": model,
        "kernel": platform.release(),
        "os": command_output(["sh", "-c", ". /etc/os-release && echo $PRETTY_NAME"]),
        "httpd": httpd.group(1) if httpd else "",
        "apr": command_output(["pkg-config", "--modversion", "apr-1"]),
        "wrk": command_output(["sh", "-c", "wrk -v 2>&1 | head -1"]).split(" [")[0],
        "client_cpus": client_cpus or "not pinned",
        "server_cpus": server_cpus or "not pinned",
        "load_average_start": os.getloadavg(),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", required=True, help="mod_velloq.so to benchmark")
    p.add_argument("--variant", help="another build of the module (one built from an earlier git revision, "
                                     "say), measured beside it as the instance baseline")
    p.add_argument("--variant-ipv4", action="store_true",
                   help="send the baseline IPv4 identities only (a build from before IPv6 listeners)")
    p.add_argument("--parts", default="event,prefork,settings,reports,chunked",
                   help="comma-separated parts to run (each writes into --out; run.sh runs them one "
                        "after another and report.py merges them)")
    p.add_argument("--out", required=True, help="directory for results.json and load.csv")
    p.add_argument("--quick", action="store_true", help="one short round at few points")
    p.add_argument("--check", action="store_true", help="exit 1 unless the numbers are sane")
    # many short rounds rather than a few long ones: the ratios are taken
    # round by round, and their median needs enough of them to stand still
    p.add_argument("--rounds", type=int, default=12)
    p.add_argument("--duration", type=int, default=2, help="seconds per wrk run")
    p.add_argument("--warmup", type=int, default=2, help="seconds of warm-up per instance")
    p.add_argument("--identities", type=int, default=500,
                   help="distinct X-Forwarded-For identities (the table has 512 slots)")
    p.add_argument("--no-busy", dest="busy", action="store_false",
                   help="let the CPUs idle between requests (see BusyCpus)")
    p.add_argument("--files", help="load rows for these files only (seg.ts, live.m3u8), for a re-run of some rows")
    p.add_argument("--connections", help="load rows at these connection counts only, e.g. 16,64")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: httpd is started as root with User www-data; run as root")
    for tool in ("wrk", "curl", "taskset"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is missing (scripts/setup.sh bench installs it)" % tool)
    # a stopped run still stops its servers: the finally clauses run on SIGTERM
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    runner = Runner(args)
    runner.run()
    if args.check and not runner.check():
        sys.exit(1)


if __name__ == "__main__":
    main()
