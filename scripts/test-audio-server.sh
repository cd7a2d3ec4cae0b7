# A private PulseAudio server for the end-to-end tests. Sourced (not run) by scripts/test.sh:
#
#   source scripts/test-audio-server.sh
#   calmora_audio_server_start DIR   # starts the server in DIR, exports PULSE_SERVER, waits until ready
#   calmora_audio_server_stop        # stops everything it started, by the PIDs it saved
#
# Works as root without systemd or D-Bus. The server offers:
#   calmora_test_mic48    "Test Microphone 48k"   48 kHz mono
#   calmora_test_mic44    "Test Microphone 44k"   44.1 kHz stereo
#   calmora_test_builtin  "Built-in Microphone"   48 kHz mono, device.form_factor=internal
#   com.calmora.audio.bridge      the bridge sink (48 kHz mono, calmora.driver.version=1)
#   com.calmora.audio.microphone  "Calmora Microphone", remapped from the bridge's monitor
# Each microphone is a remap source on the monitor of a null sink "<name>_feed"; play into that
# sink (paplay -d calmora_test_mic48_feed file.wav) to speak into the microphone. The default
# input is calmora_test_mic48. A silent low-latency "keeper" stream plays into every null sink so
# that the first real stream does not wait for an idle sink's two seconds of look-ahead.
#
# A second, bare server has no virtual devices, so that the application can load its own:
#
#   calmora_bare_audio_server_start DIR   # exports CALMORA_BARE_PULSE_SERVER, waits until ready
#   calmora_bare_audio_server_stop
#
# It offers calmora_bare_speaker "Bare Speaker" (the default output, 48 kHz stereo) and
# calmora_bare_mic "Bare Microphone" (the default input, 48 kHz mono, fed by calmora_bare_mic_feed),
# and runs module-switch-on-connect with ignore_virtual=no: every new device tries to become the
# default, as on a desktop where it could take the user's default input or output.

# Starts pulseaudio on DIR/test.pa with its runtime folders in DIR and waits until SERVER answers.
# Without shared memory: on a loaded machine PulseAudio 16's memfd block import aborts the server
# ("memblock_replace_import" assertion), which would fail every later test.
_calmora_pulse_launch() {
    local dir=$1 server=$2
    XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" pulseaudio -n -F "$dir/test.pa" \
        --daemonize=no --exit-idle-time=-1 --disallow-exit --realtime=no --high-priority=no \
        --disable-shm=yes --use-pid-file=no --log-target="file:$dir/pulseaudio.log" >/dev/null 2>&1 &
    echo $! >"$dir/pulseaudio.pid"
    local i
    for ((i = 0; i < 100; i++)); do
        if PULSE_SERVER=$server pactl info >/dev/null 2>&1; then return 0; fi
        if ! kill -0 "$(cat "$dir/pulseaudio.pid")" 2>/dev/null; then break; fi
        sleep 0.1
    done
    return 1
}

# Stops the pulseaudio started in DIR: politely, then after five seconds for good.
_calmora_pulse_kill() {
    local dir=$1 pid
    [[ -f "$dir/pulseaudio.pid" ]] || return 0
    pid=$(cat "$dir/pulseaudio.pid")
    if [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; then
        local i
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/pulseaudio.pid"
}

_calmora_audio_dir=""

calmora_audio_server_start() {
    local dir=${1:?usage: calmora_audio_server_start DIR}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    calmora_audio_server_stop 2>/dev/null || true
    rm -rf "$dir/run" "$dir/home"
    mkdir -p "$dir/run/pulse" "$dir/home"
    _calmora_audio_dir=$dir

    cat >"$dir/test.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/pulse/native
load-module module-null-sink sink_name=calmora_test_mic48_feed format=float32le rate=48000 channels=1 sink_properties='device.description="Test Microphone 48k feed"'
load-module module-remap-source source_name=calmora_test_mic48 master=calmora_test_mic48_feed.monitor source_properties='device.description="Test Microphone 48k"'
load-module module-null-sink sink_name=calmora_test_mic44_feed format=float32le rate=44100 channels=2 sink_properties='device.description="Test Microphone 44k feed"'
load-module module-remap-source source_name=calmora_test_mic44 master=calmora_test_mic44_feed.monitor source_properties='device.description="Test Microphone 44k"'
load-module module-null-sink sink_name=calmora_test_builtin_feed format=float32le rate=48000 channels=1 sink_properties='device.description="Built-in Microphone feed"'
load-module module-remap-source source_name=calmora_test_builtin master=calmora_test_builtin_feed.monitor source_properties='device.description="Built-in Microphone" device.form_factor=internal'
load-module module-null-sink sink_name=com.calmora.audio.bridge format=float32le rate=48000 channels=1 sink_properties='device.description="Calmora Bridge" calmora.driver.version=1'
load-module module-remap-source source_name=com.calmora.audio.microphone master=com.calmora.audio.bridge.monitor source_properties='device.description="Calmora Microphone"'
set-default-source calmora_test_mic48
EOF

    export PULSE_SERVER="unix:$dir/run/pulse/native"
    if ! _calmora_pulse_launch "$dir" "$PULSE_SERVER"; then
        echo "test audio server: did not start (see $dir/pulseaudio.log)" >&2
        calmora_audio_server_stop
        return 1
    fi

    : >"$dir/keepers.pid"
    local sink
    for sink in calmora_test_mic48_feed calmora_test_mic44_feed calmora_test_builtin_feed \
        com.calmora.audio.bridge; do
        pacat --playback --device="$sink" --latency-msec=10 /dev/zero >/dev/null 2>&1 &
        echo $! >>"$dir/keepers.pid"
    done

    # Ready when a capture from a microphone delivers its first 100 ms promptly.
    local bytes i
    for ((i = 0; i < 50; i++)); do
        bytes=$(timeout 1 pacat --record --device=calmora_test_mic48 --raw --format=float32le \
            --rate=48000 --channels=1 --latency-msec=10 2>/dev/null | head -c 19200 | wc -c || true)
        if [[ "$bytes" == 19200 ]]; then
            echo "test audio server: ready at $PULSE_SERVER"
            return 0
        fi
        sleep 0.1
    done
    echo "test audio server: capture never became ready (see $dir/pulseaudio.log)" >&2
    calmora_audio_server_stop
    return 1
}

calmora_audio_server_stop() {
    local dir=$_calmora_audio_dir
    [[ -n "$dir" ]] || return 0
    local pid
    if [[ -f "$dir/keepers.pid" ]]; then
        while read -r pid; do
            [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
        done <"$dir/keepers.pid"
        rm -f "$dir/keepers.pid"
    fi
    _calmora_pulse_kill "$dir"
    unset PULSE_SERVER
    _calmora_audio_dir=""
    return 0
}

_calmora_bare_audio_dir=""

calmora_bare_audio_server_start() {
    local dir=${1:?usage: calmora_bare_audio_server_start DIR}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    calmora_bare_audio_server_stop 2>/dev/null || true
    rm -rf "$dir/run" "$dir/home"
    mkdir -p "$dir/run/pulse" "$dir/home"
    _calmora_bare_audio_dir=$dir

    cat >"$dir/test.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/pulse/native
load-module module-null-sink sink_name=calmora_bare_speaker format=float32le rate=48000 channels=2 sink_properties='device.description="Bare Speaker"'
load-module module-null-sink sink_name=calmora_bare_mic_feed format=float32le rate=48000 channels=1 sink_properties='device.description="Bare Microphone feed"'
load-module module-remap-source source_name=calmora_bare_mic master=calmora_bare_mic_feed.monitor source_properties='device.description="Bare Microphone"'
set-default-sink calmora_bare_speaker
set-default-source calmora_bare_mic
load-module module-switch-on-connect ignore_virtual=no
EOF

    export CALMORA_BARE_PULSE_SERVER="unix:$dir/run/pulse/native"
    if _calmora_pulse_launch "$dir" "$CALMORA_BARE_PULSE_SERVER"; then
        echo "bare test audio server: ready at $CALMORA_BARE_PULSE_SERVER"
        return 0
    fi
    echo "bare test audio server: did not start (see $dir/pulseaudio.log)" >&2
    calmora_bare_audio_server_stop
    return 1
}

calmora_bare_audio_server_stop() {
    local dir=$_calmora_bare_audio_dir
    [[ -n "$dir" ]] || return 0
    _calmora_pulse_kill "$dir"
    unset CALMORA_BARE_PULSE_SERVER
    _calmora_bare_audio_dir=""
    return 0
}
