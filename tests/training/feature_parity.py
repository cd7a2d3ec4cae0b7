#!/usr/bin/python3
"""The training front end (training/dsp.py, numpy) must produce the features the C++ front end
produces, hop by hop, on a fixed signal: otherwise the shipped model sees inputs it was never
trained on.  Usage: feature_parity.py PATH/TO/df_features

The signal covers the cases that stress the normalisation: digital silence at the start (band
energies at the 1e-10 floor, the running means leaving their initial ramps), quiet noise, loud
tones and chirps near full scale, an abrupt level step, and a tail of silence.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "training"))
import dsp  # noqa: E402


def signal():
    sr = dsp.SR
    rng = np.random.default_rng(20261217)
    parts = [np.zeros(int(0.3 * sr))]
    parts.append(rng.standard_normal(int(0.5 * sr)) * 10 ** (-60 / 20))
    t = np.arange(int(0.8 * sr)) / sr
    tones = sum(np.sin(2 * np.pi * f * t + p) for f, p in ((97.0, 0.1), (440.0, 1.0), (2350.0, 2.0),
                                                           (9000.0, 0.5), (19000.0, 0.3)))
    parts.append(0.18 * tones)
    chirp = np.sin(2 * np.pi * (50 * t + 0.5 * (20000 - 50) / t[-1] * t ** 2))
    parts.append(0.95 * chirp)
    parts.append(rng.standard_normal(int(0.4 * sr)) * 0.25)
    parts.append(np.zeros(int(0.25 * sr)))
    x = np.concatenate(parts).astype(np.float32)
    n = x.size // dsp.HOP_SIZE * dsp.HOP_SIZE
    return x[:n]


def main():
    tool = sys.argv[1]
    x = signal()
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.f32")
        erb_path = os.path.join(d, "erb.f32")
        cplx_path = os.path.join(d, "cplx.f32")
        x.tofile(src)
        subprocess.run([tool, src, erb_path, cplx_path], check=True, stdout=subprocess.DEVNULL)
        erb_c = np.fromfile(erb_path, dtype="<f4").reshape(-1, dsp.NB_ERB)
        cplx_c = np.fromfile(cplx_path, dtype="<f4").reshape(-1, dsp.NB_DF, 2)
    _, erb_py, cplx_py = dsp.features(x)
    hops = x.size // dsp.HOP_SIZE
    failures = []
    if erb_c.shape[0] != hops or cplx_c.shape[0] != hops:
        failures.append(f"hop count: C++ {erb_c.shape[0]}/{cplx_c.shape[0]}, expected {hops}")
    else:
        # Band features are (dB - running mean) / 40: 2e-4 is 0.008 dB.
        d_erb = np.abs(erb_c - erb_py)
        if d_erb.max() > 2e-4:
            h, b = np.unravel_index(np.argmax(d_erb), d_erb.shape)
            failures.append(f"band feature hop {h} band {b}: C++ {erb_c[h, b]:.6f} "
                            f"numpy {erb_py[h, b]:.6f}")
        py = np.stack([cplx_py.real, cplx_py.imag], axis=-1)
        d_c = np.abs(cplx_c - py)
        tol = 1e-4 + 1e-3 * np.abs(py)
        if np.any(d_c > tol):
            h, f, k = np.unravel_index(np.argmax(d_c - tol), d_c.shape)
            failures.append(f"complex feature hop {h} bin {f} part {k}: C++ {cplx_c[h, f, k]:.6f} "
                            f"numpy {py[h, f, k]:.6f}")
        print(f"{hops} hops; max |diff| band {d_erb.max():.2e}, complex {d_c.max():.2e}")
    for f in failures:
        print("MISMATCH:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
