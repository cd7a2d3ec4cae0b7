#!/usr/bin/env bash
# Installs what is missing, builds, and runs Calmora.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
scripts/build.sh build
if [[ -x build/app/calmora ]]; then
    exec build/app/calmora "$@"
fi
# Until the desktop application lands, run the benchmarks of what exists.
echo "run-app: the desktop application is not built yet; running the benchmarks instead"
for b in build/bench/*/*_bench; do
    [[ -x "$b" ]] && "$b" --benchmark_min_time=0.2
done
