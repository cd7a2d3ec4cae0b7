#!/usr/bin/env bash
# Runs the panel's benchmarks as on a desktop with a tray: a virtual X server with trayer and the
# private sound server with the test devices. Reports the tray click -> first frame times and
# the application's CPU with the panel closed.
# Usage: bench/ui/run_ui_bench.sh BUILD_DIR [idle seconds per period, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: run_ui_bench.sh BUILD_DIR [idle seconds]}" && pwd)
seconds=${2:-60}
# shellcheck source=/dev/null
source "$root/scripts/test-audio-server.sh"
calmora_audio_server_start "$build/ui-bench-audio-server"
trap calmora_audio_server_stop EXIT

session=$(mktemp)
trap 'rm -f "$session"; calmora_audio_server_stop' EXIT
cat >"$session" <<SESSION
set -u
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
    --transparent false --expand true >/dev/null 2>&1 &
tray=\$!
sleep 1
CALMORA_AUDIO_BACKEND=sim "$build/bench/ui/panel_open_bench"
"$build/bench/ui/panel_idle_bench" "$build/app/calmora" "$seconds"
kill \$tray
SESSION
DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" bash "$session"
