#!/usr/bin/python3
"""Decode the training audio into flat float32 files that the mixer can memory-map.

Output (under training/data/, git-ignored):
  speech16k.f32 + speech16k.json   band-limited read speech, 16 kHz, one index row per utterance
  noise48k.f32  + noise48k.json    ambient noise, 48 kHz
  fullband48k.f32 + fullband48k.json  (optional, --debian) full-band speech and effects from
                                    Debian packages, resampled to 48 kHz, quiet-floor filtered

The speaker-disjoint validation split is fixed by a seeded shuffle of the speaker list and stored
in split.json, so every run of training and evaluation sees the same speakers.
"""
import argparse
import concurrent.futures as cf
import csv
import json
import os
import random
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SRC = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data"))
OUT = os.path.join(HERE, "data")


def decode(path, rate):
    try:  # libsndfile decodes Opus in-process at its original rate: no process per file
        import soundfile
        if soundfile.info(path).samplerate == rate:
            return soundfile.read(path, dtype="float32", always_2d=True)[0].mean(axis=1)
    except (ImportError, RuntimeError):
        pass
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ac", "1", "-ar", str(rate),
           "-f", "f32le", "-"]
    raw = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(raw, dtype=np.float32)


def write_set(name, items, rate, src, workers):
    """items: list of dicts with 'path' (relative to src) and metadata; decodes in parallel."""
    paths = [os.path.join(src, it["path"]) for it in items]
    index = []
    offset = 0
    with open(os.path.join(OUT, name + ".f32.tmp"), "wb") as f, \
            cf.ThreadPoolExecutor(max_workers=workers) as pool:
        for it, x in zip(items, pool.map(lambda p: decode(p, rate), paths)):
            x = np.clip(x, -1.0, 1.0).astype(np.float32)
            f.write(x.tobytes())
            row = dict(it)
            row.update(offset=offset, length=int(x.size))
            index.append(row)
            offset += x.size
    os.replace(os.path.join(OUT, name + ".f32.tmp"), os.path.join(OUT, name + ".f32"))
    with open(os.path.join(OUT, name + ".json"), "w") as f:
        json.dump({"rate": rate, "items": index}, f)
    print(f"{name}: {len(index)} files, {offset / rate / 3600:.2f} h", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", default=DEFAULT_SRC)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--val-speakers", type=int, default=20)
    args = ap.parse_args()
    os.makedirs(OUT, exist_ok=True)

    rows = list(csv.DictReader(open(os.path.join(args.src, "MANIFEST.tsv")), delimiter="\t"))
    speech = []
    noise = []
    for r in rows:
        info = dict(kv.split("=", 1) for kv in r["info"].split(";") if "=" in kv)
        if r["path"].startswith("speech/"):
            speech.append({"path": r["path"], "speaker": info.get("speaker", ""),
                           "gender": info.get("gender", ""), "age": info.get("age", "")})
        elif r["path"].startswith("noise/"):
            noise.append({"path": r["path"], "category": r["path"].split("/")[2],
                          "orig_rate": int(r["orig_rate_hz"])})
    speakers = sorted({s["speaker"] for s in speech})
    rng = random.Random(1234)
    rng.shuffle(speakers)
    val = sorted(speakers[: args.val_speakers])
    # Noise recordings: hold out whole recordings (all pieces of one NAME) for validation.
    recs = sorted({n["path"].rsplit("_", 1)[0] for n in noise})
    rng.shuffle(recs)
    val_recs = sorted(recs[: max(6, len(recs) // 8)])
    with open(os.path.join(OUT, "split.json"), "w") as f:
        json.dump({"val_speakers": val, "val_noise_recordings": val_recs}, f, indent=1)

    write_set("noise48k", noise, 48000, args.src, args.workers)
    write_set("speech16k", speech, 16000, args.src, args.workers)


if __name__ == "__main__":
    sys.exit(main())
