#!/bin/sh
# Rebuilds the suppressor's model from nothing: decodes the data, fetches the full-band Debian
# material, trains from a fixed seed and packs the archive into resources/.
#   sudo training/setup.sh            # once: Debian packages (torch, onnx, scipy, ffmpeg, ...)
#   training/rebuild_model.sh [STEPS] # default 3000 steps of 5 ranks x 16 examples
# The example order depends on the number of ranks (TRAIN_RANKS, default 5), not on the cores.
set -e
cd "$(dirname "$0")"
export OPENBLAS_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE
steps=${1:-3000}
/usr/bin/python3 prepare_data.py
/usr/bin/python3 prepare_fullband.py
/usr/bin/python3 eval/make_set.py
ranks=${TRAIN_RANKS:-5}
# Two thirds without the local-SNR gates, then the rest through them (the path of the best
# continuation so far).
/usr/bin/python3 train.py --steps $((steps * 2 / 3)) --ranks "$ranks" --workers 1 \
    --half-life 1000 --out work
/usr/bin/python3 train.py --resume work/ckpt_last.pt --steps "$steps" --ranks "$ranks" \
    --workers 1 --gated --reset-best --half-life 1000 --out work
/usr/bin/python3 export.py --checkpoint work/ckpt_best.pt
/usr/bin/python3 opcheck.py
