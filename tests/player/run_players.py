#!/usr/bin/env python3
"""Real players on the low-latency test stream: the packager (tests/tools)
writes LL-HLS and LL-DASH from ffmpeg's paced test source into the live
directory of a real httpd on loopback, and Debian's chromium plays it with
hls.js (lowLatencyMode), Shaka Player (lowLatencyMode) and dash.js, side by
side, for the seconds asked.

  run_players.py [--server plain|module|plain,module] [--mpm event|prefork] [--seconds N]
                 [--players hlsjs,shaka,dashjs] [--parts inplace|rename] [--json FILE] [--logs DIR]

--server plain is httpd without the module (its static file handler), the
baseline; --server module puts the live directory behind mod_velloq; both
serve one directory side by side, each player playing through each. Each
player runs in a browser of its own. Prints a table and, with --json, writes
every figure. Needs root: httpd starts as
root and serves as www-data, as in production.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

from velloq_httpd import Httpd  # noqa: E402

PACKAGER = os.path.join(REPO, "tests", "tools", "ll_packager.py")
CHROMIUM = os.environ.get("VELLOQ_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
NODE = shutil.which("node") or "/usr/bin/node"
FPS = 30
PLAYER_FILES = ["page.html", "node_modules/hls.js/dist/hls.min.js",
                "node_modules/shaka-player/dist/shaka-player.compiled.js",
                "node_modules/dashjs/dist/modern/umd/dash.all.min.js"]
SOURCES = {"hlsjs": "ll.m3u8", "shaka": "ll.m3u8", "dashjs": "ll.mpd"}


class StreamHttpd(Httpd):
    """A server over a live directory it may share with another: httpd
    alone (its static file handler) when plain, else behind mod_velloq."""

    def __init__(self, live, plain, **kwargs):
        self.shared_live = live
        self.plain = plain
        super().__init__(**kwargs)

    @property
    def live(self):
        return self.shared_live

    def config_text(self):
        text = super().config_text()
        if not self.plain:
            return text
        return "\n".join(line for line in text.split("\n") if not line.startswith("LoadModule velloq_module"))


# Both servers run all their processes from the start, as a low-latency
# origin should: a process started between two bursts of a segment that
# grows part by part has not seen its writer (docs/behaviours.md).
FIXED_PROCESSES = {
    "event": "StartServers 4\nServerLimit 4\nThreadsPerChild 16\nMaxRequestWorkers 64\n"
             "MinSpareThreads 16\nMaxSpareThreads 64\n",
    "prefork": "StartServers 16\nMinSpareServers 16\nMaxSpareServers 16\nServerLimit 16\n"
               "MaxRequestWorkers 16\n",
}


def make_server(server, mpm, live):
    settings = FIXED_PROCESSES[mpm]
    if server == "plain":
        return StreamHttpd(live, True, mpm=mpm, handler=False, modules=["alias"], mpm_settings=settings)
    return StreamHttpd(live, False, mpm=mpm, modules=["alias"], directives="velloqEnabled On\n",
                       mpm_settings=settings)


def player_page(h):
    """The page and the players' scripts, copied beside the live directory
    where the server's user can read them."""
    root = os.path.join(h.root, "player")
    for name in PLAYER_FILES:
        source = os.path.join(HERE, name)
        if not os.path.exists(source):
            raise SystemExit("run_players: %s is missing; run scripts/setup.sh test (npm ci in tests/player)"
                             % source)
        target = os.path.join(root, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
    for directory, dirs, files in os.walk(root):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    return root


def wait_for_stream(live, packager, timeout=30):
    """Until the playlist lists two whole segments, so that every player
    starts at a live edge with a hold-back behind it."""
    playlist = os.path.join(live, "llmedia.m3u8")
    deadline = time.time() + timeout
    while time.time() < deadline:
        if packager.poll() is not None:
            raise RuntimeError("the packager stopped: %s" % packager.stderr.read().decode(errors="replace"))
        try:
            with open(playlist) as f:
                if f.read().count("#EXTINF") >= 2:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    raise RuntimeError("no playlist with two segments within %d s" % timeout)


def run(servers=("plain",), mpm="event", seconds=30, players=("hlsjs", "shaka", "dashjs"), parts="inplace",
        logs=None, packager_args=()):
    """Plays one stream through each server at once (each server over the
    same live directory, the packager writing it once) and returns (results
    by "server/player", the problems the servers' error logs show or None).
    The servers and the packager are stopped before it returns."""
    # The file type is cut at the first dot of the whole path: none on the way.
    live = tempfile.mkdtemp(prefix="velloq-ll-")
    os.chmod(live, 0o755)
    started = []
    packager = None
    results = {}
    problems = []
    try:
        for server in servers:
            h = make_server(server, mpm, live)
            h.prepare()
            root = player_page(h)
            h.directives += '\nAlias /player/ "%s/"\n<Directory "%s">\n    Require all granted\n</Directory>\n' \
                % (root, root)
            h.prepare()
            started.append((server, h))
            h.start()
        packager = subprocess.Popen(
            [sys.executable, PACKAGER, "--out", live, "--parts", parts, "--seconds", str(seconds + 90)]
            + list(packager_args),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_for_stream(live, packager)
        pages = ["%s/%s=%s" % (server, p, h.url("/player/page.html?player=%s&src=/%s" % (p, SOURCES[p])))
                 for server, h in started for p in players]
        driver = subprocess.run([NODE, os.path.join(HERE, "play.js"), CHROMIUM, str(seconds), str(FPS)] + pages,
                                cwd=HERE, capture_output=True, timeout=seconds + 120, stdin=subprocess.DEVNULL)
        for line in driver.stdout.decode(errors="replace").splitlines():
            try:
                item = json.loads(line)
            except ValueError:
                continue
            if "player" in item:
                server, _, name = item["player"].partition("/")
                item.update(player=name, server=server, mpm=mpm, parts=parts)
                results["%s/%s" % (server, name)] = item
            elif "problem" in item:
                results.setdefault("driver", {"problem": item["problem"]})
        if driver.returncode != 0 and "driver" not in results:
            results["driver"] = {"problem": driver.stderr.decode(errors="replace")[-2000:]}
    finally:
        if packager is not None:
            if packager.poll() is None:
                packager.terminate()
            try:
                packager.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(packager.pid, signal.SIGKILL)
                packager.wait()
            packager.stderr.close()
        for server, h in started:
            h.stop()
            try:
                h.assert_clean_log()
            except AssertionError as error:
                problems.append("%s: %s" % (server, error))
            if logs is not None:
                shutil.copyfile(h.access_log_path, os.path.join(logs, "%s-access.log" % server))
            h.cleanup()
        shutil.rmtree(live, ignore_errors=True)
    return results, "\n".join(problems) or None


def table(results):
    rows = [("server", "player", "played s", "latency median s", "own s", "stalls", "stall s", "frozen s",
             "decode err", "frames dec/exp", "fps", "playlist req/s", "parts", "segments")]
    for key in sorted(results):
        r = results[key]
        if "problem" in r:
            rows.append((key, "-", "problem: " + r["problem"][:80]))
            continue
        fmt = lambda v: "-" if v is None else ("%.2f" % v if isinstance(v, float) else str(v))  # noqa: E731
        rows.append((r["server"], r["player"], fmt(r["seconds"]), fmt(r["latencyMedian"]),
                     fmt(r["ownLatencyMedian"]), fmt(r["stalls"]), fmt(r["stallSeconds"]), fmt(r["frozenSeconds"]),
                     fmt(r["decodeErrors"]), "%d/%d" % (r["framesDecoded"], r["framesExpected"]),
                     fmt(r["decodedFps"]), fmt(r["playlistRequestsPerSecond"]), fmt(r["requests"].get("part", 0)),
                     fmt(r["requests"].get("segment", 0))))
    widths = [max(len(str(row[i])) for row in rows if i < len(row)) for i in range(len(rows[0]))]
    return "\n".join("  ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)) for row in rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="plain", help="plain, module, or both side by side: plain,module")
    parser.add_argument("--mpm", choices=("event", "prefork"), default="event")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--players", default="hlsjs,shaka,dashjs")
    parser.add_argument("--parts", choices=("inplace", "rename"), default="inplace")
    parser.add_argument("--json", help="write every figure here")
    parser.add_argument("--logs", help="a directory to keep each server's access log in")
    parser.add_argument("--part-hold-back", type=float, help="the packager's PART-HOLD-BACK in seconds")
    args = parser.parse_args()
    players = [p for p in args.players.split(",") if p]
    servers = [s for s in args.server.split(",") if s]
    for s in servers:
        if s not in ("plain", "module"):
            parser.error("unknown server %r (plain, module)" % s)
    for p in players:
        if p not in SOURCES:
            parser.error("unknown player %r (hlsjs, shaka, dashjs)" % p)
    extra = ["--part-hold-back", str(args.part_hold_back)] if args.part_hold_back else []
    results, log_problems = run(servers, args.mpm, args.seconds, players, args.parts, args.logs, extra)
    print(table(results))
    if log_problems:
        print(log_problems)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "log_problems": log_problems}, f, indent=1)
    return 0 if not log_problems and all("problem" not in r for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
