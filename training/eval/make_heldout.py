#!/usr/bin/python3
"""Builds the held-out-source validation set: speakers, noise recordings and noise sources that
no training run uses, reported per input SNR and per noise category.

  speech   the 20 validation speakers of the read speech (whole speakers) and the held-out groups
           of the full-band Debian speech (whole groups); half of the mixtures each
  noise    the held-out recordings of the ambient collection (split.json) and the held-out part of
           prepare_extra.py (city sounds: street, water, machines, crowds), grouped into
           categories: street, machines, water, babble, rain, wind, animals, places
  mixtures 6 s, SNR -5, 0, 5, 10, 15, 20 dB, two per category and SNR (96), levels -35 .. -15 dBFS
  clean    8 clean-only clips at -40 .. -15 dBFS
  noise    noise-only clips of every category at -20, -30, -40 and -50 dBFS (32)

Writes training/data/heldout/NAME_{noisy,clean}.wav and meta.json (seeded: deterministic).
"""
import json
import os
import sys

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import data  # noqa: E402

OUT = os.path.join(data.DATA, "heldout")
SNRS = (-5, 0, 5, 10, 15, 20)
SECONDS = 6.0
MOODIST_CATEGORY = {
    "noise/moodist/animals/frog": "animals", "noise/moodist/animals/whale": "animals",
    "noise/moodist/nature/droplets": "water", "noise/moodist/nature/wind-in-trees": "wind",
    "noise/moodist/places/carousel": "places", "noise/moodist/places/library": "places",
    "noise/moodist/rain/rain-on-umbrella": "rain", "noise/moodist/things/clock": "machines",
    "noise/moodist/urban/highway": "street",
}
CATEGORIES = ("street", "machines", "water", "babble", "rain", "wind", "animals", "places")


def sources():
    """category -> list of float32 arrays (48 kHz) that no training split contains."""
    out = {c: [] for c in CATEGORIES}
    nmeta, noise = data._load("noise48k")
    for it in nmeta["items"]:
        rec = it["path"].rsplit("_", 1)[0]
        if rec in MOODIST_CATEGORY:
            out[MOODIST_CATEGORY[rec]].append(np.asarray(noise[it["offset"]:it["offset"] + it["length"]]))
    emeta, extra = data._load("extra48k")
    for it in emeta["items"]:
        if it["split"] == "heldout":
            out[it["category"]].append(np.asarray(extra[it["offset"]:it["offset"] + it["length"]]))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    corpus = data.Corpus("val")
    mixer = data.Mixer(corpus, SECONDS)
    n = mixer.n
    src = sources()
    meta = []
    k = 0

    def noise(rng, cat):
        parts = src[cat]
        return data._fit(parts[rng.integers(len(parts))].astype(np.float32), n, rng)

    def speech(rng, fullband):
        if fullband:
            x = mixer.fullband_speech(rng, n)
        else:
            x, _ = mixer.so762_speech(rng, n)
        return x / (data._active_rms(x) + 1e-9)

    def write(name, noisy, clean, **info):
        wavfile.write(os.path.join(OUT, name + "_noisy.wav"), data.SR, noisy.astype(np.float32))
        wavfile.write(os.path.join(OUT, name + "_clean.wav"), data.SR, clean.astype(np.float32))
        meta.append(dict(name=name, **info))

    def level(rng, noisy, clean, lo=-35, hi=-15):
        g = 10 ** (rng.uniform(lo, hi) / 20) / (data._active_rms(noisy) + 1e-9)
        peak = np.abs(noisy).max() * g
        if peak > 0.99:
            g *= 0.99 / peak
        return noisy * g, clean * g

    for snr in SNRS:
        for ci, cat in enumerate(CATEGORIES):
            for j in range(2):
                rng = np.random.default_rng([5151, k])
                k += 1
                fb = (ci + j) % 2 == 1
                s = speech(rng, fb)
                nz = noise(rng, cat)
                nz = nz / (data._active_rms(nz) + 1e-9) * 10 ** (-snr / 20)
                noisy, clean = level(rng, s + nz, s)
                write(f"snr{snr:+d}_{cat}_{j}", noisy, clean, kind="mix", snr=snr, category=cat,
                      fullband=fb)
    for i in range(8):
        rng = np.random.default_rng([5151, k])
        k += 1
        s = speech(rng, i % 2 == 1)
        noisy, clean = level(rng, s, s, -40, -15)
        write(f"clean_{i}", noisy, clean, kind="clean", fullband=i % 2 == 1)
    for lev in (-20, -30, -40, -50):
        for cat in CATEGORIES:
            rng = np.random.default_rng([5151, k])
            k += 1
            nz = noise(rng, cat)
            nz = nz / np.sqrt(np.mean(nz ** 2) + 1e-20) * 10 ** (lev / 20)
            write(f"noise{lev}_{cat}", nz, np.zeros(n, np.float32), kind="noise", category=cat,
                  level=lev, fullband=False)
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print(f"{len(meta)} clips in {OUT}")


if __name__ == "__main__":
    main()
