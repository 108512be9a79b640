"""Runs restart tests over and over, several at once, beside other httpd
instances that start, restart gracefully and fully, run a configuration test
and stop, so that a timing fault that shows only on a loaded machine shows
here. Not a test of its own: it reports how many runs failed and keeps the
output of each failed one.

    sudo VELLOQ_MODULE=build/mod_velloq.so python3 tests/reliability/stress_restarts.py \\
        --parallel 10 --runs 20 --noise 4 test_table_lifecycle.RestartTest test_status.Restarts

Everything is bounded: --runs runs of each test per worker, --limit seconds
in all, after which no new run starts and the noise instances stop.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INTEGRATION = os.path.join(HERE, "..", "integration")
sys.path.insert(0, INTEGRATION)
# The runs start in the tests' own directories.
if os.environ.get("VELLOQ_MODULE"):
    os.environ["VELLOQ_MODULE"] = os.path.abspath(os.environ["VELLOQ_MODULE"])

from velloq_httpd import Httpd  # noqa: E402


def noise(stop, errors):
    """Another instance's whole life, again and again, until stop."""
    n = 0
    while not stop.is_set():
        n += 1
        h = Httpd(mpm=("event", "prefork")[n % 2], directives="velloqEnabled On\n",
                  files={"seg.ts": b"x" * 1000})
        try:
            h.start()
            for _ in range(3):
                if stop.is_set():
                    break
                h.syntax_check()
                h.graceful()
                h.get("/seg.ts", headers={"X-Forwarded-For": "192.0.2.1"}, timeout=30)
            h.restart()
        except Exception as e:  # the noise must not end the run
            errors.append(repr(e))
        finally:
            h.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tests", nargs="+", help="unittest names, run from tests/integration "
                    "or tests/reliability (whichever holds the module)")
    ap.add_argument("--parallel", type=int, default=10)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--noise", type=int, default=4)
    ap.add_argument("--limit", type=float, default=1200)
    args = ap.parse_args()

    out = tempfile.mkdtemp(prefix="velloq-stress-")
    deadline = time.time() + args.limit
    stop = threading.Event()
    noise_errors = []
    noisy = [threading.Thread(target=noise, args=(stop, noise_errors)) for _ in range(args.noise)]
    for t in noisy:
        t.start()

    lock = threading.Lock()
    results = {name: [0, 0] for name in args.tests}     # passed, failed

    def worker(w):
        for run in range(args.runs):
            for name in args.tests:
                if time.time() > deadline:
                    return
                module = name.split(".")[0]
                where = HERE if os.path.exists(os.path.join(HERE, module + ".py")) else INTEGRATION
                p = subprocess.run([sys.executable, "-m", "unittest", name], cwd=where,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=max(60, deadline - time.time() + 300))
                with lock:
                    results[name][p.returncode != 0] += 1
                    if p.returncode != 0:
                        path = os.path.join(out, "%s.w%d.r%d.log" % (name, w, run))
                        with open(path, "wb") as f:
                            f.write(p.stdout)
                        print("FAILED %s (worker %d, run %d): %s" % (name, w, run, path), flush=True)

    workers = [threading.Thread(target=worker, args=(w,)) for w in range(args.parallel)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    for t in noisy:
        t.join()

    for name, (passed, failed) in results.items():
        print("%s: %d passed, %d failed" % (name, passed, failed))
    if noise_errors:
        print("noise instances failed %d times, first: %s" % (len(noise_errors), noise_errors[0]))
    if any(failed for _, failed in results.values()):
        print("logs of failed runs: " + out)
    else:
        os.rmdir(out)
    return 1 if any(failed for _, failed in results.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
