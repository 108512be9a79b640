"""Behind nginx: players that ask for each segment ahead of the encoder,
through a real nginx cache in front of the origin (the recipe of
docs/proxy.md: proxy_cache_lock, the origin's Cache-Control), against plain
httpd behind the same nginx.

An encoder renames a segment into place every SEGMENT_S seconds. Each player
asks for every segment once a random time ahead of it (up to AHEAD_S), on a
kept-alive connection to nginx, as DASH players that compute segment numbers
from the clock do. A 404 is asked again half a second later (what hls.js and
dash.js do by default) until GIVE_UP_S after the segment appeared, a 503
after its Retry-After. Counted: the requests that reached the origin for each
segment (httpd's access log), the segments every player got whole, and the
404s and 503s the players saw.

Writes nginx.json into --out; bench/report.py renders it (markdown()).
"""

import asyncio
import json
import multiprocessing
import os
import random
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import bench  # noqa: E402
from nginx_cache import ORIGIN, ORIGIN_LIVE, Nginx  # noqa: E402
from velloq_httpd import Httpd, payload  # noqa: E402

STOCK = "Include /etc/apache2/mods-available/mpm_event.conf"
SEGMENT_S = 2.0
AHEAD_S = 1.5
GIVE_UP_S = 6.0
SEGMENT_BYTES = 60000

async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name:
            headers[name.strip().lower()] = value.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif "chunked" in headers.get("transfer-encoding", "").lower():
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    else:
        body = await reader.read()
    return status, headers, body


async def player(index, port, t0, segments, data, out, rng):
    conn = None
    for k in range(1, segments + 1):
        due = t0 + k * SEGMENT_S
        await asyncio.sleep(max(0.0, due - rng.uniform(0.0, AHEAD_S) - time.time()))
        got = False
        while not got:
            if conn is None:
                conn = await asyncio.open_connection("127.0.0.1", port)
            reader, writer = conn
            writer.write(("GET /seg%d.ts HTTP/1.1\r\nHost: live\r\nUser-Agent: player-%d\r\n\r\n"
                          % (k, index)).encode())
            try:
                status, headers, body = await read_response(reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                out["errors"] += 1
                writer.close()
                conn = None
                continue
            if headers.get("connection", "").lower() == "close":
                writer.close()
                conn = None
            if status == 200:
                got = True
                out["whole"] += body == data[k]
                out["delays"].append(time.time() - due)
            elif status in (404, 503):
                out["404" if status == 404 else "503"] += 1
                if time.time() > due + GIVE_UP_S:
                    out["missing"] += 1
                    break
                wait = float(headers.get("retry-after", "0.5")) if status == 503 else 0.5
                await asyncio.sleep(wait)
            else:
                out["errors"] += 1
                break
    if conn is not None:
        conn[1].close()


def client_process(first, count, port, t0, segments, seed, queue):
    data = {k: payload(SEGMENT_BYTES, seed=k) for k in range(1, segments + 1)}
    out = {"whole": 0, "404": 0, "503": 0, "missing": 0, "errors": 0, "delays": []}
    rng = random.Random(seed)

    async def run():
        await asyncio.gather(*(player(first + i, port, t0, segments, data, out, rng) for i in range(count)))

    asyncio.run(run())
    queue.put(out)


def measure(module, origin_directives, handler, players, segments, processes):
    h = Httpd(mpm="event", mpm_settings=STOCK, handler=handler, modules=["remoteip", "headers"],
              directives=ORIGIN + origin_directives, live_directives=ORIGIN_LIVE)
    h.start()
    cache = None
    try:
        # the cache of docs/proxy.md, the lock's timeout nginx's default
        # written out, no access log, room for a thousand players
        cache = Nginx(h.port, extra=["proxy_cache_lock_timeout 5s;"], access_log=False, connections=8192,
                      max_size="1g")
        t0 = time.time() + 1.0
        queue = multiprocessing.Queue()
        per = players // processes
        procs = [multiprocessing.Process(target=client_process,
                                         args=(i * per, per, cache.port, t0, segments, 1000 + i, queue))
                 for i in range(processes)]
        for p in procs:
            p.start()

        def encoder():
            for k in range(1, segments + 1):
                time.sleep(max(0.0, t0 + k * SEGMENT_S - time.time()))
                tmp = os.path.join(h.live, ".seg%d.ts.part" % k)
                with open(tmp, "wb") as f:
                    f.write(payload(SEGMENT_BYTES, seed=k))
                os.chmod(tmp, 0o644)
                os.rename(tmp, os.path.join(h.live, "seg%d.ts" % k))

        import threading
        writer = threading.Thread(target=encoder)
        writer.start()
        results = [queue.get(timeout=segments * SEGMENT_S + 120) for _ in procs]
        for p in procs:
            p.join()
        writer.join()
        time.sleep(0.5)
        origin = {}
        for line in h.access_log().splitlines():
            m = re.search(r'"GET /seg(\d+)\.ts HTTP/1\.1" (\d+)', line)
            if m:
                origin.setdefault(int(m.group(1)), []).append(int(m.group(2)))
    finally:
        if cache is not None:
            cache.stop()
        h.cleanup()
    delays = sorted(d for r in results for d in r["delays"])
    total = {key: sum(r[key] for r in results) for key in ("whole", "404", "503", "missing", "errors")}
    per_segment = [len(origin.get(k, [])) for k in range(1, segments + 1)]
    return {
        "players": per * processes, "segments": segments,
        "whole": total["whole"], "asked": per * processes * segments,
        "player_404": total["404"], "player_503": total["503"], "missing": total["missing"],
        "errors": total["errors"],
        "origin_per_segment_mean": sum(per_segment) / len(per_segment),
        "origin_per_segment_max": max(per_segment),
        "origin_per_segment": per_segment,
        "origin_404": sum(s.count(404) for s in origin.values()),
        "delay_median_ms": 1000 * delays[len(delays) // 2] if delays else None,
        "delay_p99_ms": 1000 * delays[min(len(delays) - 1, int(len(delays) * 0.99))] if delays else None,
    }


def markdown(data):
    lines = ["## Behind nginx", "",
             "Generated from `nginx.json` (bench/nginx.py). A real nginx (Debian's, two workers) caches in "
             "front of httpd with the recipe of [Counting behind a cache](proxy.md#counting-behind-a-cache) "
             "(`proxy_cache_lock on`, its timeout nginx's default of 5 s; the origin's `Cache-Control` keeps "
             "segments a minute, and nothing says to keep a 404 or a 503); httpd runs Debian's `mpm_event.conf` "
             "unchanged. An encoder renames a %d-byte segment into place every %.0f s; %d players each ask "
             "for every one of %d segments a random time up to %.1f s ahead of it, on kept-alive connections, "
             "ask again 0.5 s after a 404 (for up to %.0f s after the segment appeared) and after a 503's "
             "`Retry-After`. *Origin requests* are the requests for each segment in httpd's access log; "
             "*delay* is from the segment's rename to a player's whole body (nginx looks again for an object "
             "another request holds locked every 500 ms, which sets its scale)." % (
                 SEGMENT_BYTES, SEGMENT_S, data["rows"][0]["players"],
                 data["rows"][0]["segments"], AHEAD_S, GIVE_UP_S), "",
             "| origin | origin requests per segment (mean / max) | segments whole | 404s seen by players | "
             "503s seen | segments given up | delay median / p99 |",
             "|---|---|---|---|---|---|---|"]
    for r in data["rows"]:
        lines.append("| %s | %.1f / %d | %d of %d | %d | %d | %d | %.0f / %.0f ms |" % (
            r["name"], r["origin_per_segment_mean"], r["origin_per_segment_max"], r["whole"], r["asked"],
            r["player_404"], r["player_503"], r["missing"], r["delay_median_ms"] or 0, r["delay_p99_ms"] or 0))
    return "\n".join(lines) + "\n"


def main():
    p = bench.benchmark_arguments(__doc__.split("\n")[0])
    a = p.parse_args()
    os.environ["VELLOQ_MODULE"] = os.path.abspath(a.module)
    import velloq_httpd
    velloq_httpd.MODULE = os.environ["VELLOQ_MODULE"]
    players, segments, processes = (100, 3, 2) if a.quick else (1000, 8, 4)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = os.getloadavg()
    rows = []
    for name, directives, handler in (
            ("velloq (`velloqWaitTimeout 4`)",
             "velloqEnabled On\nvelloqWaitTimeout 4\nvelloqConnectionAddress On\n", True),
            ("plain httpd", "velloqEnabled Off\n", False)):
        row = measure(a.module, directives, handler, players, segments, processes)
        row["name"] = name
        rows.append(row)
        print(json.dumps(row))
    load_after = os.getloadavg()
    data = {"started": started, "rows": rows,
            "load": "Load average at the start %.1f, at the end %.1f (%d CPUs)." % (
                load_before[0], load_after[0], os.cpu_count())}
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "nginx.json"), "w") as f:
        json.dump(data, f, indent=1)
    if a.check:
        module = rows[0]
        assert module["whole"] == module["asked"], module
        assert module["player_404"] == 0, module
        assert module["errors"] == 0, module
    print(markdown(data))


if __name__ == "__main__":
    main()
