#!/usr/bin/env python3
"""IPv6 listeners in the load: one httpd with the module, driven in turn
(interleaved, rounds outermost) by the same wrk load with half its identities
IPv6 and with all of them IPv4, so that the cost of IPv6 identities (the
longer address parse, the 16-byte compare) shows apart from the machine's
noise. A plain httpd beside it gives the module/plain ratio for each mix.

  python3 bench/mix.py --module build-bench/mod_velloq.so [--rounds 5]
"""

import argparse
import json
import os
import statistics
import sys
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--module", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=int, default=3)
    p.add_argument("--identities", type=int, default=500)
    p.add_argument("--connections", default="16,64")
    p.add_argument("--mpm", default="event")
    p.add_argument("--out", help="file for the JSON results")
    a = p.parse_args()
    connections = [int(c) for c in a.connections.split(",")]
    runner = bench.Runner(types.SimpleNamespace(module=a.module, variant=None, warmup=2,
                                                identities=a.identities))
    runner.segment = bytes((i * 7) & 0xFF for i in range(bench.SEGMENT_SIZE))
    runner.playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + "".join(
        "#EXTINF:2.000,\nseg-%d.ts\n" % i for i in range(6))
    servers = runner.instances(a.mpm, "mmap-off", max(connections), control=False)
    results = []
    try:
        for h in servers:
            runner.wrk(h.url("/seg.ts"), max(connections), 2, a.identities, "mixed")
        for rnd in range(a.rounds):
            for name in ("seg.ts", "live.m3u8"):
                for c in connections:
                    for h in servers:
                        for mix in (("ipv4", "mixed") if rnd % 2 == 0 else ("mixed", "ipv4")):
                            if h.label == "plain" and mix == "mixed":
                                continue  # nothing reads the header there
                            r = runner.wrk(h.url("/" + name), c, a.duration, a.identities, mix)
                            results.append(dict(file=name, connections=c, instance=h.label, mix=mix,
                                                round=rnd, rps=r["rps"]))
                            print("%-9s c=%-3d %-6s %-5s round %d: %8.0f req/s" % (
                                name, c, h.label, mix, rnd, r["rps"]), flush=True)
    finally:
        runner.stop(servers)
    print()
    print("| file | connections | module IPv4 / plain | module mixed / plain | mixed / IPv4 |")
    print("|---|---|---|---|---|")
    for name in ("seg.ts", "live.m3u8"):
        for c in connections:
            def med(instance, mix):
                return statistics.median(r["rps"] for r in results if r["file"] == name and
                                         r["connections"] == c and r["instance"] == instance and
                                         (instance == "plain" or r["mix"] == mix))
            plain, v4, mixed = med("plain", None), med("module", "ipv4"), med("module", "mixed")
            print("| %s | %d | %.2f | %.2f | %.2f |" % (name, c, v4 / plain, mixed / plain, mixed / v4))
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
