#!/usr/bin/env bash
# Builds the fuzz targets with clang under libFuzzer, ASan and UBSan, and runs
# each for FUZZ_TIME seconds (default 60), all at once:
#   fuzz/run.sh [target...]     (address agent filetype token signed render status; default all)
# FUZZ_BUILD is where binaries, the growing corpus and crash inputs go (default
# build-fuzz at the top of the tree); CLANGXX names the compiler. The seeds in
# fuzz/corpus/<target> are only read; what the fuzzer finds beyond them stays in
# $FUZZ_BUILD/corpus/<target>, so a later run starts from there. A failing input
# is left as $FUZZ_BUILD/<target>-crash-<sha1>; replay it with
#   $FUZZ_BUILD/<target> $FUZZ_BUILD/<target>-crash-<sha1>
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
build="${FUZZ_BUILD:-$top/build-fuzz}"
seconds="${FUZZ_TIME:-60}"
clang="${CLANGXX:-clang++}"
all=(address agent filetype token signed render status)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

# max_total_time=0 would mean "for ever".
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: FUZZ_TIME must be a positive number of seconds, not '$seconds'" >&2
  exit 2
fi
if ! command -v "$clang" >/dev/null; then
  echo "fuzz: $clang not found; scripts/setup.sh fuzz installs it" >&2
  exit 1
fi

# A report draws a whole table from its input; the others need little.
max_len() {
  case "$1" in
    render) echo 24000 ;;
    token) echo 12000 ;;
    *) echo 1024 ;;
  esac
}

mkdir -p "$build"
read -r -a apr <<<"$(pkg-config --cflags apr-1)"
for target in "${targets[@]}"; do
  [[ -f "$here/$target.cpp" ]] || { echo "fuzz: no target '$target' (${all[*]})" >&2; exit 2; }
  "$clang" -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$top/src" "${apr[@]}" "$top"/src/core/*.cpp "$here/$target.cpp" -o "$build/$target" -lcrypto
done

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target"
  "$build/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$build/corpus/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz: $target: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" | awk '{print $2}') runs, no failure"
  else
    status=1
    echo "fuzz: $target FAILED; its log ($build/$target.log) ends:" >&2
    tail -n 60 "$build/$target.log" >&2
  fi
done
exit "$status"
