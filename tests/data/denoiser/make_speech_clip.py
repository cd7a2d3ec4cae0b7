#!/usr/bin/python3
"""Writes speech_street_0db.s16: 3 s of real read speech in real street noise at 0 dB SNR,
48 kHz mono, signed 16-bit little-endian, about -25 dBFS. Built from the training data
(training/prepare_data.py and training/prepare_extra.py must have run):

  speech  speechocean762, validation speaker 0135 (no training run uses this speaker), resampled
          16 -> 48 kHz. speechocean762 corpus, J. Zhang et al., Interspeech 2021, CC BY 4.0.
  noise   "DirtTrack2" of Debian 12 package lincity-ng-data 2.9~git20150314-5 (a held-out noise
          source), LinCity-NG, (c) 1995-1997 I J Peters and the LinCity-NG contributors, GPL-2+.

    /usr/bin/python3 tests/data/denoiser/make_speech_clip.py
"""
import json
import os

import numpy as np
from scipy.signal import resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "..", "training", "data")
RATE, SECONDS, SNR_DB, LEVEL_DBFS = 48000, 3.0, 0.0, -25.0


def load(name):
    meta = json.load(open(os.path.join(DATA, name + ".json")))
    samples = np.memmap(os.path.join(DATA, name + ".f32"), dtype=np.float32, mode="r")
    return meta, samples


def main():
    n = int(RATE * SECONDS)
    smeta, speech16 = load("speech16k")
    parts = [speech16[it["offset"]:it["offset"] + it["length"]]
             for it in smeta["items"] if it["speaker"] == "0135"][:4]
    pause = np.zeros(1600, np.float32)
    speech = resample_poly(np.concatenate([np.concatenate([p, pause]) for p in parts]), 3, 1)
    speech = speech[:n].astype(np.float64)
    emeta, extra = load("extra48k")
    it = next(i for i in emeta["items"] if i["name"] == "DirtTrack2")
    noise = np.asarray(extra[it["offset"] + RATE:it["offset"] + RATE + n], np.float64)
    rms = lambda x: np.sqrt(np.mean(x ** 2))  # noqa: E731
    noise *= rms(speech) / rms(noise) * 10 ** (-SNR_DB / 20)
    mix = speech + noise
    mix *= 10 ** (LEVEL_DBFS / 20) / rms(mix)
    pcm = np.clip(np.round(mix * 32768), -32768, 32767).astype("<i2")
    pcm.tofile(os.path.join(HERE, "speech_street_0db.s16"))


if __name__ == "__main__":
    main()
