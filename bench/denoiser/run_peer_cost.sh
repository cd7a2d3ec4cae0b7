#!/usr/bin/env bash
# Measures the whole suppressor's cost per hop against RNNoise's C library in one process
# (peer_cost.cpp), pinned to one core. Never part of the tests.
#
#   bench/denoiser/run_peer_cost.sh [peer_cost options...]
#
# RNNoise's C sources come from Debian's source of obs-studio 29.0.2 (plugins/obs-filters/rnnoise,
# BSD licence): the tarball is fetched into BUILD_DIR/peer-cache once, checked against its SHA-256
# (a mismatch stops everything before any of it is compiled) and only the rnnoise folder is
# unpacked. The project is configured in BUILD_DIR with CALMORA_PEER_RNNOISE_DIR pointing there
# and only peer_cost is built.
#
# Input: five +5 dB mixtures of the held-out-source set, one per noise category street, machines,
# water, babble, rain (30 s), when training/data/heldout holds them; otherwise peer_cost's
# synthetic mixture.
#
# Environment: CALMORA_PEER_BUILD (default <repo>/build-peer), CALMORA_PEER_CORE (the core to pin
# to, default the last one), CALMORA_BUILD_TYPE (default RelWithDebInfo, as scripts/build.sh),
# CALMORA_JOBS (default 3).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CALMORA_PEER_BUILD:-$root/build-peer}
core=${CALMORA_PEER_CORE:-$(($(nproc) - 1))}

url=http://deb.debian.org/debian/pool/main/o/obs-studio/obs-studio_29.0.2%2bdfsg.orig.tar.xz
sha256=1ac1cc5ec89dccbf40120db606e85a7aee3161c251fc46a929c657819aea6f6c
member=obs-studio-29.0.2/plugins/obs-filters/rnnoise
cache=$build/peer-cache
tarball=$cache/obs-studio_29.0.2+dfsg.orig.tar.xz
src=$cache/rnnoise-$sha256

mkdir -p "$cache"
if [[ ! -f $tarball ]]; then
    curl -fsSL --retry 3 -o "$tarball.part" "$url"
    mv "$tarball.part" "$tarball"
fi
if ! echo "$sha256  $tarball" | sha256sum --check --quiet --status; then
    echo "$tarball does not have the expected SHA-256 $sha256; remove it to fetch it again." >&2
    exit 1
fi
if [[ ! -f $src/include/rnnoise.h ]]; then
    rm -rf "$src" "$src.part"
    mkdir -p "$src.part"
    tar -xJf "$tarball" -C "$src.part" --strip-components=4 "$member"
    mv "$src.part" "$src"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CALMORA_BUILD_TYPE:-RelWithDebInfo}" \
    -DCALMORA_BUILD_TESTS=OFF -DCALMORA_PEER_RNNOISE_DIR="$src" >/dev/null
cmake --build "$build" -j "${CALMORA_JOBS:-3}" --target peer_cost >/dev/null

inputs=()
heldout=$root/training/data/heldout
for category in street machines water babble rain; do
    file=$heldout/snr+5_${category}_0_noisy.wav
    [[ -f $file ]] && inputs+=("$file")
done
[[ ${#inputs[@]} -eq 5 ]] || inputs=()

echo "RNNoise from $member (obs-studio 29.0.2, SHA-256 $sha256)"
exec taskset -c "$core" "$build/bench/denoiser/peer_cost" "$@" "${inputs[@]}"
