#!/usr/bin/env bash
# The soak of the live engine: engine_soak drives the engine through its C interface for the
# whole run, against a private PulseAudio server (scripts/test-audio-server.sh) into which this
# script injects one fault after another, in cycles (default 300 s):
#
#   cycle + 60 s   unplug: the module of the microphone the driver has chosen is unloaded, and
#                  loaded again with the same arguments 10 s later
#   cycle + 120 s  the default input changes (alternately the built-in and the 48 kHz test mic)
#   cycle + 180 s  a 44.1 kHz stereo microphone appears and becomes the default input
#   cycle + 240 s  that microphone goes away
#   cycle + 300 s  the audio server restarts
#
# A driver that dies is counted as a crash and started again. At the end summarise_soak.py
# prints crashes, the time from each fault until clicks flow from "Calmora Microphone" again,
# the latency after each recovery, and the driver's threads, descriptors and memory over time.
# Not part of the tests (it runs for an hour by default).
#
# Usage: bench/soak/run_soak.sh BUILD_DIR OUT_DIR [minutes M] [cycle-seconds C]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: run_soak.sh BUILD_DIR OUT_DIR [minutes M] [cycle-seconds C]}" && pwd)
out=${2:?usage: run_soak.sh BUILD_DIR OUT_DIR [minutes M] [cycle-seconds C]}
shift 2
minutes=60
cycle=300
while (($# >= 2)); do
    case $1 in
    minutes) minutes=$2 ;;
    cycle-seconds) cycle=$2 ;;
    esac
    shift 2
done
mkdir -p "$out"
out=$(cd "$out" && pwd)
driver="$build/bench/soak/engine_soak"
[[ -x "$driver" ]] || { echo "no $driver: build the engine_soak target" >&2; exit 2; }
: >"$out/faults.log"

now() { date +%s.%N | cut -c1-14; }
fault() { echo "$(now) $*" >>"$out/faults.log"; }

# shellcheck source=/dev/null
source "$root/scripts/test-audio-server.sh"
server_dir="$out/audio-server"
extra_keeper=""
cleanup() {
    [[ -n "${driver_pid:-}" ]] && kill "$driver_pid" 2>/dev/null || true
    [[ -n "$extra_keeper" ]] && kill "$extra_keeper" 2>/dev/null || true
    calmora_audio_server_stop
}
trap cleanup EXIT
calmora_audio_server_start "$server_dir" >/dev/null

total=$((minutes * 60))
started=$(date +%s)
deadline=$((started + total))
crashes=0

start_driver() {
    local left=$((deadline - $(date +%s)))
    ((left > 5)) || return 1
    "$driver" "$out" "$left" >>"$out/driver.out" 2>&1 &
    driver_pid=$!
    fault driver-started "$driver_pid"
}

# Waits until the given second of the run, restarting the driver if it died meanwhile.
wait_until() {
    local at=$((started + $1))
    while (($(date +%s) < at)); do
        if ! kill -0 "$driver_pid" 2>/dev/null; then
            local status=0
            wait "$driver_pid" || status=$?
            if (($(date +%s) < deadline - 5)); then
                crashes=$((crashes + 1))
                fault crash "status=$status"
                start_driver || true
            fi
        fi
        sleep 0.5
    done
}

module_of_source() { # index and arguments of the module that made the source
    local owner
    owner=$(pactl list sources 2>/dev/null | awk -v name="$1" '
        $1 == "Name:" { found = ($2 == name) }
        found && $1 == "Owner" && $2 == "Module:" { print $3; exit }')
    [[ -n "$owner" ]] || return 1
    pactl list short modules | awk -v idx="$owner" -F'\t' '$1 == idx { print $1 "\t" $2 "\t" $3; exit }'
}

unplug() {
    local uid line index name args
    uid=$(cat "$out/selected" 2>/dev/null || echo calmora_test_mic48)
    if ! line=$(module_of_source "$uid") || [[ -z "$line" ]]; then
        fault unplug-skipped "$uid"
        return
    fi
    IFS=$'\t' read -r index name args <<<"$line"
    fault unplug "$uid"
    pactl unload-module "$index" || true
    sleep 10
    # pactl hands the argument text to the server unchanged; the server parses its quotes.
    pactl load-module "$name" "$args" >/dev/null || fault replug-failed "$uid"
    fault replug "$uid"
}

default_flip=0
change_default() {
    local to=calmora_test_builtin
    ((default_flip % 2 == 0)) || to=calmora_test_mic48
    default_flip=$((default_flip + 1))
    fault default-input "$to"
    pactl set-default-source "$to" || true
}

mic44b_modules=()
plug_mic44b() {
    fault mic44b-plug
    mic44b_modules=()
    mic44b_modules+=("$(pactl load-module module-null-sink sink_name=calmora_soak_mic44b_feed \
        format=float32le rate=44100 channels=2 \
        sink_properties=device.description=Soak_Microphone_44k_feed)")
    mic44b_modules+=("$(pactl load-module module-remap-source source_name=calmora_soak_mic44b \
        master=calmora_soak_mic44b_feed.monitor \
        source_properties=device.description=Soak_Microphone_44k)")
    pacat --playback --device=calmora_soak_mic44b_feed --latency-msec=10 /dev/zero \
        >/dev/null 2>&1 &
    extra_keeper=$!
    pactl set-default-source calmora_soak_mic44b || true
}

unplug_mic44b() {
    fault mic44b-unplug
    [[ -n "$extra_keeper" ]] && kill "$extra_keeper" 2>/dev/null || true
    extra_keeper=""
    local i
    for ((i = ${#mic44b_modules[@]} - 1; i >= 0; i--)); do
        pactl unload-module "${mic44b_modules[$i]}" 2>/dev/null || true
    done
    mic44b_modules=()
}

restart_server() {
    fault server-restart
    [[ -n "$extra_keeper" ]] && kill "$extra_keeper" 2>/dev/null || true
    extra_keeper=""
    mic44b_modules=()
    calmora_audio_server_stop
    calmora_audio_server_start "$server_dir" >/dev/null
    fault server-ready
}

start_driver
echo "soak: $minutes min, cycles of $cycle s, output in $out (driver $driver_pid)"
for ((base = 0; base + cycle <= total; base += cycle)); do
    wait_until $((base + cycle * 1 / 5)) && unplug
    wait_until $((base + cycle * 2 / 5)) && change_default
    wait_until $((base + cycle * 3 / 5)) && plug_mic44b
    wait_until $((base + cycle * 4 / 5)) && unplug_mic44b
    if ((base + cycle < total)); then
        wait_until $((base + cycle)) && restart_server
    fi
done
wait_until "$total"
# The driver ends by itself at the deadline; give it a moment to write its last lines.
for ((i = 0; i < 40; i++)); do
    kill -0 "$driver_pid" 2>/dev/null || break
    sleep 0.5
done
status=0
wait "$driver_pid" || status=$?
fault driver-ended "status=$status"
driver_pid=""
echo "crashes: $crashes" >"$out/crashes"
python3 "$root/bench/soak/summarise_soak.py" "$out" | tee "$out/summary.txt"
