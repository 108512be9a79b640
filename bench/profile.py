#!/usr/bin/env python3
"""Where the module's cost goes: perf over one instance under load.

Starts one instance as bench.py does (plain httpd, or any build of the
module, such as one built from an earlier git revision), drives it with wrk at the given connections with the benchmark's
identities, records every server CPU with perf for a few seconds in the
middle of the run and prints the cost of the interesting call paths (share of
all samples of the apache2 processes, callees included), the busiest
functions and the futex calls per request (sleeps on a taken lock and the
wake-ups of sleepers). Needs perf (Debian's linux-perf: scripts/setup.sh bench).

  python3 bench/profile.py --module build-bench/mod_velloq.so --mpm event --file live.m3u8
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

PATHS = ["__munmap", "flush_tlb_mm_range", "__mmap", "asm_exc_page_fault", "__x64_sys_futex",
         "___pthread_mutex_lock", "__pthread_mutex_lock", "pthread_mutex_lock", "velloq_register_listener",
         "velloq_object", "apr_stat", "velloq_get_address", "ap_log_error_",
         "__futex_lock_pi64", "__pthread_mutex_unlock_full", "__GI___writev", "__GI___fstatat64",
         "velloq_register_in", "velloq_handler"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", help="module to load; none profiles plain httpd")
    p.add_argument("--mpm", default="event", choices=["event", "prefork"])
    p.add_argument("--file", default="live.m3u8", choices=["seg.ts", "live.m3u8", "report.stats", "report.json"])
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--keep", help="copy perf.data here, for perf report of one's own")
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("profile: stopped"))
    client, server = bench.cpu_plan()
    h = bench.BenchHttpd("profiled", a.module, a.mpm, "mmap-off", a.connections)
    h.start()
    try:
        bench.pin(h, server)
        h.write("seg.ts", b"\x47" * bench.SEGMENT_SIZE)
        h.write("live.m3u8", "#EXTM3U\n" + "#EXTINF:2.000,\nseg.ts\n" * 6)
        # files as the load rows see them: long finished, older than the
        # settle time, so no request asks the watcher about a writer
        for name in ("seg.ts", "live.m3u8"):
            past = time.time() - 60
            os.utime(os.path.join(h.live, name), (past, past))
        time.sleep(bench.QUIET_AFTER_WRITES)
        threads = max(1, min(a.connections, bench.cpu_count(client), 8))
        wrk = ["wrk", "-t%d" % threads, "-c%d" % a.connections, "-d%ds" % (a.seconds + 4),
               "-s", bench.LUA, h.url("/" + a.file), "--", "500"]
        if client:
            wrk = ["taskset", "-c", client] + wrk
        load = subprocess.Popen(wrk, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(2)
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "perf.data")
            cpus = ["-C", server] if server else ["-a"]
            # Beside the samples, the futex calls on the server CPUs: a
            # process that found the table's lock taken and went to sleep on
            # it, or woke a sleeper when it let go.
            futex = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_futex"] + cpus
                                     + ["--", "sleep", str(a.seconds)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            subprocess.run(["perf", "record", "-q", "-g", "-o", data] + cpus + ["--", "sleep", str(a.seconds)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            futex_out = futex.communicate()[1].decode("latin-1")
            out = load.communicate()[0].decode("latin-1")
            if a.keep:
                shutil.copy(data, a.keep)
            rate = re.search(r"Requests/sec:\s*(\S+)", out)
            print("%s, %s MPM, %s, %d connections: %s req/s" % (
                os.path.basename(a.module) if a.module else "plain httpd", a.mpm, a.file,
                a.connections, rate.group(1) if rate else "?"))
            calls = re.search(r"^([\d.]+),,syscalls:sys_enter_futex", futex_out, re.M)
            if rate and calls:
                print("futex calls on the server CPUs: %.4f per request" % (
                    float(calls.group(1)) / (float(rate.group(1)) * a.seconds)))
            report = subprocess.run(["perf", "report", "-i", data, "--children", "--comm", "apache2",
                                     "--sort", "symbol", "-g", "none", "--stdio"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("latin-1")
            rows = {}
            for line in report.splitlines():
                m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(\S+)", line)
                if m:
                    rows.setdefault(m.group(3), (float(m.group(1)), float(m.group(2))))
            print("\ncall paths (share of apache2's samples, callees included):")
            for name in PATHS:
                if name in rows:
                    print("  %6.2f%%  %s" % (rows[name][0], name))
            print("\nbusiest functions (self):")
            for name, (_, own) in sorted(rows.items(), key=lambda kv: -kv[1][1])[:12]:
                print("  %6.2f%%  %s" % (own, name))
            idle = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "comm",
                                   "-g", "none", "--stdio"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("latin-1")
            print("\nsamples by command on the server CPUs:")
            for line in [x for x in idle.splitlines() if x.strip() and not x.startswith("#")][:5]:
                print("  " + line.strip())
    finally:
        h.stop()
        h.cleanup()


if __name__ == "__main__":
    main()
