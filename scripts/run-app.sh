#!/usr/bin/env bash
# Installs what is missing, builds, and runs Calmora.
# Until the desktop application lands: `scripts/run-app.sh in.wav out.wav [limit_db]` denoises a
# 48 kHz mono WAV file through the suppressor; without arguments it runs the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
scripts/build.sh build
if [[ -x build/app/calmora ]]; then
    # Registers the application for this user with the built binary: the browser hands the
    # sign-in callback (calmora://, and the Google redirect scheme) back through this entry.
    apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
    mkdir -p "$apps"
    sed -e "s|^Exec=calmora |Exec=\"$root/build/app/calmora\" |" \
        -e "s|^TryExec=calmora$|TryExec=$root/build/app/calmora|" \
        build/resources/linux/calmora.desktop >"$apps/calmora.desktop"
    update-desktop-database "$apps" >/dev/null 2>&1 || true
    if command -v xdg-mime >/dev/null; then
        for type in $(sed -n 's/^MimeType=//p' "$apps/calmora.desktop" | tr ';' ' '); do
            xdg-mime default calmora.desktop "$type" >/dev/null 2>&1 || true
        done
    fi
    exec build/app/calmora "$@"
fi
if (($# >= 2)); then
    exec build/bench/denoiser/denoise_wav "$@"
fi
echo "run-app: the desktop application is not built yet; running the benchmarks instead"
for b in build/bench/dsp/voice_fx_bench build/bench/denoiser/df_front_end_bench \
    build/bench/nn/nn_bench build/bench/denoiser/cdsp_bench; do
    if [[ -x "$b" ]]; then
        echo "== $b"
        "$b" --benchmark_min_time=0.2
    fi
done
