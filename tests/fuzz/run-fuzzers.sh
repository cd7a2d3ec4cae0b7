#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan + fuzzer coverage) in a build directory
# of their own and runs each for a given time, at the lowest priority and two at a time.
#
# Usage: tests/fuzz/run-fuzzers.sh SECONDS [HARNESS...]
#   SECONDS    time per harness (600 for the full run)
#   HARNESS    names to run (default: every harness the build knows)
# Environment:
#   CALMORA_FUZZ_BUILD   build directory (default: build-fuzz in the repository)
#   CALMORA_FUZZ_JOBS    harnesses run at the same time (default 2)
#   CALMORA_FUZZ_WORK    where runs keep their logs and the inputs they find
#                        (default: $CALMORA_FUZZ_BUILD/runs)
#
# Each harness starts from its committed corpus (tests/fuzz/corpus/<name>/) and writes what it
# finds into a work corpus of its own, never into the committed one. A crash, leak, timeout or
# out-of-memory input is saved as <work>/<name>/crash-* (or leak-*, timeout-*, oom-*); minimise it
# with `<build>/tests/fuzz/<name>_fuzzer -minimize_crash=1 -runs=10000 <input>`, fix the fault and
# commit the minimised input into corpus/<name>/ as its regression test. The summary at the end
# gives, per harness, the time run, executions, corpus size and the failures found.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:?usage: run-fuzzers.sh SECONDS [HARNESS...]}
shift
build=${CALMORA_FUZZ_BUILD:-$root/build-fuzz}
jobs=${CALMORA_FUZZ_JOBS:-2}
work=${CALMORA_FUZZ_WORK:-$build/runs}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCALMORA_SANITIZE=address \
    -DCALMORA_FUZZ=ON \
    -DCALMORA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
nice -n 19 cmake --build "$build" -j "${CALMORA_JOBS:-4}" --target calmora_fuzzers

if (($# == 0)); then
    mapfile -t harnesses < <(find "$build/tests/fuzz" -maxdepth 1 -name '*_fuzzer' -type f \
        -printf '%f\n' | sed 's/_fuzzer$//' | sort)
else
    harnesses=("$@")
fi

run_one() {
    local name=$1
    local dir="$work/$name"
    mkdir -p "$dir/corpus"
    # The committed corpus is read but not written: new inputs go to the work corpus (first).
    (cd "$dir" && nice -n 19 "$build/tests/fuzz/${name}_fuzzer" \
        -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        -print_final_stats=1 -artifact_prefix="$dir/" \
        "$dir/corpus" "$root/tests/fuzz/corpus/$name" >"$dir/log.txt" 2>&1) || true
}

running=0
for name in "${harnesses[@]}"; do
    [[ -x "$build/tests/fuzz/${name}_fuzzer" ]] || { echo "no harness $name" >&2; exit 1; }
    echo "== $name: ${seconds} s"
    run_one "$name" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n
        running=$((running - 1))
    fi
done
wait

status=0
printf '%-16s %8s %12s %10s %s\n' harness seconds execs corpus failures
for name in "${harnesses[@]}"; do
    dir="$work/$name"
    log="$dir/log.txt"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^stat::.*//;s/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    size=$(du -sb "$dir/corpus" | cut -f1)
    failures=$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) -printf '%f ' )
    printf '%-16s %8s %12s %10s %s\n' "$name" "${secs:-?}" "${execs:-?}" "$size" "${failures:-none}"
    [[ -z "$failures" ]] || status=1
done
exit $status
