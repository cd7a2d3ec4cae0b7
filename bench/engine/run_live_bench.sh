#!/usr/bin/env bash
# Runs engine_live_bench against a private PulseAudio server with the test devices.
# Usage: bench/engine/run_live_bench.sh BUILD_DIR [minutes M] [period-ms P]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: run_live_bench.sh BUILD_DIR [minutes M] [period-ms P]}" && pwd)
shift
# shellcheck source=/dev/null
source "$root/scripts/test-audio-server.sh"
calmora_audio_server_start "$build/engine-bench-audio-server"
trap calmora_audio_server_stop EXIT
"$build/bench/engine/engine_live_bench" "$@"
