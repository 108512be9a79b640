#!/usr/bin/env bash
# make bench: installs what is missing, builds the module and the
# microbenchmarks, runs them all and writes two files into git:
# docs/benchmarks.md, the report, and docs/benchmarks/summary.tsv, one line
# per table row of the report. A row whose figures this run matches within
# their noise keeps the committed line (bench/summary.py), so that a run
# rewrites the rows that moved and the lines that say when it ran. The raw
# rounds (each part's results.json and load.csv, micro.json, the other
# benchmarks' JSON, the plot) stay in <build>/bench-results, from which
# bench/report.py writes both again.
# --quick makes one short round into <build>/bench-quick, report and summary
# included, and checks its numbers, as the bench smoke tests do; docs/ is
# left alone then.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick --check) ;;
    *) echo "run.sh: unknown argument '$arg' (only --quick)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh bench
build="${VELLOQ_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target mod_velloq velloq_micro

if ((${#quick[@]})); then
  out="$build/bench-quick"; report="$out/benchmarks.md"; summary="$out/summary.tsv"; min_time=0.01
  keep=()
else
  out="$build/bench-results"; report=docs/benchmarks.md; summary=docs/benchmarks/summary.tsv; min_time=0.2
  keep=(--keep-from "$summary")
fi
mkdir -p "$out" "$(dirname "$summary")"

# The microbenchmarks first, on the CPUs the servers get later.
server_cpus="${VELLOQ_BENCH_SERVER_CPUS:-}"
if [[ -z "$server_cpus" ]] && (( $(nproc) >= 8 )); then
  c=$(( $(nproc) / 4 )); s=$(( $(nproc) / 2 ))
  server_cpus="$c-$(( c + s - 1 ))"
fi
pin=(); [[ -n "$server_cpus" ]] && pin=(taskset -c "$server_cpus")
echo "bench: microbenchmarks"
"${pin[@]}" "$build/bench/velloq_micro" --benchmark_min_time="$min_time" \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json

# Each part is a run of its own, a few minutes long, one after another; the
# report merges them. VELLOQ_BENCH_PARTS picks some (a re-run of one part
# keeps the others' results).
parts="${VELLOQ_BENCH_PARTS:-event prefork settings reports chunked}"
for part in $parts; do
  echo "bench: $part (plain httpd, its control, the module)"
  python3 bench/bench.py --module "$build/mod_velloq.so" --parts "$part" --out "$out/parts/$part" \
    ${VELLOQ_BENCH_ARGS:-} "${quick[@]}"
done

rm -rf "$out/parts/recheck"
if ((${#quick[@]} == 0)); then
  echo "bench: the load rows under 0.97 of plain httpd, again with more rounds"
  python3 bench/recheck.py --module "$build/mod_velloq.so" --out "$out/parts/recheck" \
    --results "$out/parts/event/results.json" "$out/parts/prefork/results.json"
fi

echo "bench: status scrape with a full table"
python3 bench/scrape.py --module "$build/mod_velloq.so" --micro "$build/bench/velloq_micro" \
  --out "$out" "${quick[@]}"

echo "bench: a table of 20,000 slots with 10,000 listeners"
python3 bench/listeners.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: waiting requests (a storm of waiters, abandoned waits)"
python3 bench/waiters.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: waits without a thread (10,000 waiting requests on 64 workers)"
python3 bench/suspended.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: the access token, signed against the shared secret"
python3 bench/signed_token.py --module "$build/mod_velloq.so" --micro "$build/bench/velloq_micro" \
  --out "$out" "${quick[@]}"

echo "bench: readiness at the live edge (inotify and the once-a-second fallback)"
python3 bench/readiness.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: blocking playlist reload (1, 100 and 1000 players held on one playlist)"
python3 bench/blocking_reload.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: 1000 players behind nginx's cache, the module against plain httpd"
python3 bench/nginx.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: CMAF chunks of a segment written in place, from each write to the client (HTTP/1.1, h2c)"
python3 bench/cmaf_chunks.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

python3 bench/report.py --raw "$out" --summary "$summary" "${keep[@]}" --analysis bench/analysis.md --out "$report"
echo "bench: report in $report, summary in $summary, raw rounds in $out"
