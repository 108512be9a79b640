#!/usr/bin/env bash
# make bench: installs what is missing, builds the module, the benchmark-only
# build of its former per-access table design and the microbenchmarks, runs them all and writes
# docs/benchmarks.md, docs/benchmarks/ (results.json, load.csv, micro.json, scrape.json,
# the plot). --quick makes one short round into <build>/bench-quick and checks
# its numbers, as the bench.smoke test does; docs/ is left alone then.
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
cmake --build "$build" -j "$(nproc)" --target mod_velloq mod_velloq_per_access velloq_micro

if ((${#quick[@]})); then
  out="$build/bench-quick"; report="$out/benchmarks.md"; min_time=0.01
else
  out=docs/benchmarks; report=docs/benchmarks.md; min_time=0.2
fi
mkdir -p "$out"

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
  echo "bench: $part (plain httpd, its control, the module, the former per-access design)"
  python3 bench/bench.py --module "$build/mod_velloq.so" \
    --variant "$build/bench/mod_velloq_per_access.so" --parts "$part" --out "$out/parts/$part" \
    ${VELLOQ_BENCH_ARGS:-} "${quick[@]}"
done

recheck=()
if ((${#quick[@]} == 0)); then
  echo "bench: the load rows under 0.95 of plain httpd, again with more rounds"
  python3 bench/recheck.py --module "$build/mod_velloq.so" --out "$out/parts/recheck" \
    --results "$out/parts/event/results.json" "$out/parts/prefork/results.json"
  recheck=(--recheck "$out/parts/recheck/results.json")
fi

echo "bench: status scrape with a full table"
python3 bench/scrape.py --module "$build/mod_velloq.so" --micro "$build/bench/velloq_micro" \
  --out "$out" "${quick[@]}"

echo "bench: waiting requests (a storm of waiters, abandoned waits)"
python3 bench/waiters.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: waits without a thread (10,000 waiting requests on 64 workers)"
python3 bench/suspended.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

echo "bench: readiness at the live edge (inotify and the once-a-second fallback)"
python3 bench/readiness.py --module "$build/mod_velloq.so" --out "$out" "${quick[@]}"

results=()
for part in event prefork settings reports chunked; do
  [[ -f "$out/parts/$part/results.json" ]] && results+=("$out/parts/$part/results.json")
done
python3 bench/report.py --results "${results[@]}" --merged "$out" --micro "$out/micro.json" \
  --analysis bench/analysis.md --out "$report" --plot "$out/requests-per-second.png" "${recheck[@]}" \
  --append "$out/scrape.md" --append "$out/waiters.md" --append "$out/suspended.md" --append "$out/readiness.md"
echo "bench: report in $report"
