#!/usr/bin/env bash
# Runs the application model's benchmarks against a private PulseAudio server with the test
# devices: the idle process (CPU and wake-ups per thread) and the main-thread cost of a watchdog
# tick and of refreshDevices().
# Usage: bench/app/run_app_bench.sh BUILD_DIR [idle seconds, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: run_app_bench.sh BUILD_DIR [idle seconds]}" && pwd)
seconds=${2:-60}
# shellcheck source=/dev/null
source "$root/scripts/test-audio-server.sh"
calmora_audio_server_start "$build/app-bench-audio-server"
trap calmora_audio_server_stop EXIT
"$build/bench/app/app_idle_bench" "$seconds"
"$build/bench/app/app_model_bench"
