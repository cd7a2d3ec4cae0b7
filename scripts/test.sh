#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal tree, then the
# AddressSanitizer + UndefinedBehaviorSanitizer tree, then the ThreadSanitizer tests.
# Usage: scripts/test.sh [--fast]   (--fast: normal tree only, label "unit" only)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
fast=0
[[ "${1:-}" == "--fast" ]] && fast=1

"$root/scripts/install-deps.sh"

jobs=${CALMORA_JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1
export QT_QPA_PLATFORM=offscreen

# Sanitizer reports fail the run.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# With CALMORA_PRUNE_TREES=1 (CI), a tree whose tests passed is removed before the next one is
# built, all but the audio servers' folders, so that the three trees never share the disk.
prune_tree() {
    [[ "${CALMORA_PRUNE_TREES:-0}" == 1 ]] || return 0
    find "$1" -mindepth 1 -maxdepth 1 ! -name audio-server ! -name bare-audio-server \
        -exec rm -rf {} +
}

# Runs ctest on a build tree; when tests fail, ends the log with the tail of each failed test's
# output (a long run's log is read from its end).
run_ctest() {
    local tree=$1
    shift
    if ! ctest --test-dir "$tree" "$@"; then
        echo "== output of the failed tests in $tree"
        awk -v keep=80 -f "$root/scripts/failed-test-tails.awk" \
            "$tree"/Testing/Temporary/LastTest*.log || true
        return 1
    fi
}

if ((fast)); then
    scripts/build.sh build -DCALMORA_WERROR=ON
    run_ctest build -L unit -j "$jobs"
    exit 0
fi

# Private audio servers for the end-to-end tests, stopped when this script ends.
if [[ -f "$root/scripts/test-audio-server.sh" ]]; then
    # shellcheck source=/dev/null
    source "$root/scripts/test-audio-server.sh"
    calmora_audio_server_start "$root/build/audio-server"
    # A second server without the virtual devices, for the tests that load them.
    calmora_bare_audio_server_start "$root/build/bare-audio-server"
    trap 'calmora_bare_audio_server_stop; calmora_audio_server_stop' EXIT
fi

echo "== build (release, -Werror)"
scripts/build.sh build -DCALMORA_WERROR=ON
run_ctest build -j "$jobs" --timeout 600
prune_tree build

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
CALMORA_BUILD_TYPE=Debug scripts/build.sh build-asan -DCALMORA_WERROR=ON -DCALMORA_SANITIZE=address
run_ctest build-asan -j "$jobs" --timeout 900 -LE noasan
prune_tree build-asan

echo "== build (ThreadSanitizer, concurrency tests)"
CALMORA_BUILD_TYPE=RelWithDebInfo CALMORA_BUILD_TARGET=calmora_tsan_tests \
    scripts/build.sh build-tsan -DCALMORA_WERROR=ON -DCALMORA_SANITIZE=thread -DCALMORA_TSAN_ONLY=ON \
    -DCALMORA_BUILD_BENCH=OFF
run_ctest build-tsan -j "$jobs" --timeout 900 -L tsan --no-tests=error
echo "== all tests passed"
