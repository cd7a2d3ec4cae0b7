#!/usr/bin/python3
"""Builds the fixed evaluation set from held-out material only (validation speakers of the read
speech, held-out full-band groups, held-out noise recordings): 8 mixtures per SNR of -5, 0, 5, 10,
15 and 20 dB (half band-limited read speech, half full-band speech), 6 clean-only and 6
noise-only clips, 6 s each, at levels of -35..-15 dBFS.  No reverberation or microphone colouring:
the set measures noise removal itself.  Writes training/data/evalset/NAME_{noisy,clean}.wav and
meta.json (deterministic: seeded).
"""
import json
import os
import sys

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import data  # noqa: E402

OUT = os.path.join(data.DATA, "evalset")
SNRS = (-5, 0, 5, 10, 15, 20)
SECONDS = 6.0


def main():
    os.makedirs(OUT, exist_ok=True)
    corpus = data.Corpus("val")
    mixer = data.Mixer(corpus, SECONDS)
    n = mixer.n
    have_fb = bool(corpus.fb_groups)
    meta = []
    k = 0

    def speech(rng, fullband):
        if fullband and have_fb:
            x = mixer.fullband_speech(rng, n)
        else:
            x, _ = mixer.so762_speech(rng, n)
        return x / (data._active_rms(x) + 1e-9)

    def write(name, noisy, clean, **info):
        wavfile.write(os.path.join(OUT, name + "_noisy.wav"), data.SR, noisy.astype(np.float32))
        wavfile.write(os.path.join(OUT, name + "_clean.wav"), data.SR, clean.astype(np.float32))
        meta.append(dict(name=name, **info))

    def level(rng, noisy, clean):
        g = 10 ** (rng.uniform(-35, -15) / 20) / (data._active_rms(noisy) + 1e-9)
        peak = np.abs(noisy).max() * g
        if peak > 0.99:
            g *= 0.99 / peak
        return noisy * g, clean * g

    for snr in SNRS:
        for i in range(8):
            rng = np.random.default_rng([4242, k])
            k += 1
            fb = i % 2 == 1
            s = speech(rng, fb)
            nz = mixer.real_noise(rng, n)
            nz = nz / (data._active_rms(nz) + 1e-9) * 10 ** (-snr / 20)
            noisy, clean = level(rng, s + nz, s)
            write(f"snr{snr:+d}_{i}", noisy, clean, kind="mix", snr=snr,
                  fullband=bool(fb and have_fb))
    for i in range(6):
        rng = np.random.default_rng([4242, k])
        k += 1
        fb = i % 2 == 1
        s = speech(rng, fb)
        noisy, clean = level(rng, s, s)
        write(f"clean_{i}", noisy, clean, kind="clean", fullband=bool(fb and have_fb))
    for i in range(6):
        rng = np.random.default_rng([4242, k])
        k += 1
        nz = mixer.real_noise(rng, n)
        g = 10 ** (rng.uniform(-45, -20) / 20) / (data._active_rms(nz) + 1e-9)
        write(f"noise_{i}", nz * g, np.zeros(n, np.float32), kind="noise", fullband=False)
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print(f"{len(meta)} clips in {OUT}")


if __name__ == "__main__":
    main()
