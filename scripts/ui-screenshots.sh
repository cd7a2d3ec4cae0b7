#!/usr/bin/env bash
# Screenshot tour of the running application, for a person to look at every view in the light and
# the dark appearance.
#
# Usage: scripts/ui-screenshots.sh [OUT_DIR]        (default: build/screenshots)
#
# Builds what it needs (the default build, and a build whose auth backend is configured at an
# address that names no host, for the sign-in card), then for each build and each appearance runs
# the real application under a virtual X server with a system tray (trayer) and a private audio
# server: the application grabs its panel after start and once an app records from "Calmora
# Microphone" (OUT_DIR/<panel|signin>-<start|live>-<light|dark>.png), and the whole screen shows
# the tray icon and where the panel opened (OUT_DIR/desktop-<panel|signin>-<light|dark>.png).
# Fails when a picture is missing or of one colour. Build trees: CALMORA_SCREENSHOT_BUILD
# (default build) and CALMORA_SCREENSHOT_GATED_BUILD (default build-screenshots-gated).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=$(realpath -m "${1:-$root/build/screenshots}")
build=${CALMORA_SCREENSHOT_BUILD:-$root/build}
gated=${CALMORA_SCREENSHOT_GATED_BUILD:-$root/build-screenshots-gated}

"$root/scripts/install-deps.sh"
CALMORA_BUILD_TARGET=calmora scripts/build.sh "$build"
CALMORA_BUILD_TARGET=calmora scripts/build.sh "$gated" \
    -DCALMORA_SUPABASE_URL=https://backend.calmora.invalid \
    -DCALMORA_SUPABASE_KEY=sb_publishable_screenshots -DCALMORA_BUILD_TESTS=OFF \
    -DCALMORA_BUILD_BENCH=OFF

mkdir -p "$out"
work=$(mktemp -d)
# shellcheck source=/dev/null
source "$root/scripts/test-audio-server.sh"
cleanup() {
    calmora_audio_server_stop || true
    rm -rf "$work"
}
trap cleanup EXIT
calmora_audio_server_start "$work/audio"

# Something to hear in the test microphone: a voice-like tone over noise.
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=220:duration=40" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.08:duration=40" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,volume=0.5" -ar 48000 -ac 1 "$work/speech.wav"

# One run of the application: $1 the executable, $2 the picture prefix, $3 the appearance.
tour() {
    local app=$1 prefix=$2 theme=$3 home
    home=$(mktemp -d "$work/home.XXXX")
    mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
    cat > "$work/session.sh" <<SESSION
set -u
trayer --edge top --align right --widthtype request --height 28 --SetDockType true \
    --transparent false --tint 0x303030 --expand true &
tray=\$!
sleep 1
"$app" > "$home/app.log" 2>&1 &
app_pid=\$!
sleep 3
import -window root "$out/desktop-$prefix-$theme.png"
paplay -d calmora_test_mic48_feed "$work/speech.wav" &
feed=\$!
parecord -d com.calmora.audio.microphone /dev/null &
recorder=\$!
for _ in \$(seq 1 120); do kill -0 \$app_pid 2>/dev/null || break; sleep 0.5; done
kill \$app_pid 2>/dev/null || true
wait \$app_pid 2>/dev/null || true
kill \$recorder \$feed \$tray 2>/dev/null || true
wait 2>/dev/null || true
SESSION
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
        XDG_RUNTIME_DIR="$home/runtime" CALMORA_APPEARANCE="$theme" \
        CALMORA_SCREENSHOT_DIR="$out" CALMORA_SCREENSHOT_PREFIX="$prefix" \
        QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: \
        xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh"
    sed 's/^/  app: /' "$home/app.log"
}

for theme in light dark; do
    tour "$build/app/calmora" panel "$theme"
    tour "$gated/app/calmora" signin "$theme"
done

status=0
names=()
for prefix in panel signin; do
    for shot in start live; do
        for theme in light dark; do
            names+=("$prefix-$shot-$theme.png")
        done
    done
    names+=("desktop-$prefix-light.png" "desktop-$prefix-dark.png")
done
for page in home clean composer; do
    names+=("studio-$page-light.png" "studio-$page-dark.png")
done
for name in "${names[@]}"; do
    file="$out/$name"
    if [[ ! -s "$file" ]]; then
        echo "ui-screenshots: missing $name" >&2
        status=1
        continue
    fi
    spread=$(convert "$file" -colorspace Gray -format "%[fx:standard_deviation]" info:)
    if awk -v s="$spread" 'BEGIN { exit !(s < 0.002) }'; then
        echo "ui-screenshots: $name is blank" >&2
        status=1
    fi
done
((status == 0)) && echo "ui-screenshots: ${#names[@]} pictures in $out"
exit $status
