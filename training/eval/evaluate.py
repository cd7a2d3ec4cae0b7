#!/usr/bin/python3
"""Evaluates suppressors on the fixed evaluation set (make_set.py) and prints a markdown table.

    /usr/bin/python3 training/eval/evaluate.py SYSTEM [SYSTEM ...] [--json OUT]

SYSTEM is one of
  noisy                 the unprocessed input (reference row)
  torch:CKPT            a checkpoint, run in PyTorch exactly as the product runs it per hop
                        (features, networks, local-SNR gating at -15/35 dB, mask, deep filter)
  cpp:DENOISE_WAV       the product's C++ path through the denoise_wav tool (embedded archive)
  speex                 SpeexDSP's preprocessor (noise suppression on, -30 dB), via ctypes
  rnnoise | gtcrn       npm peers under Node (PEER_DIR = folder holding their node_modules)
Outputs are aligned to the clean reference: known product latency (1,440 samples), the peers'
latency found once by cross-correlation on a clean clip.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
TRAIN = os.path.dirname(HERE)
sys.path.insert(0, TRAIN)
sys.path.insert(0, HERE)
import dsp  # noqa: E402
import metrics  # noqa: E402

SET = os.path.join(TRAIN, "data", "evalset")
LATENCY = dsp.FFT_SIZE - dsp.HOP_SIZE + dsp.LOOKAHEAD * dsp.HOP_SIZE


def read(path):
    return wavfile.read(path)[1].astype(np.float32)


# ---- systems --------------------------------------------------------------------------------
class Noisy:
    name = "noisy"

    def run(self, x):
        return x


class Torch:
    def __init__(self, ckpt):
        import torch
        import model as model_lib
        torch.set_num_threads(2)
        self.torch = torch
        ck = torch.load(ckpt, map_location="cpu")
        self.net = model_lib.Kestrin(model_lib.from_checkpoint_args(ck.get("args")))
        self.net.load_state_dict(ck["model"])
        self.net.eval()
        self.name = f"ours (PyTorch, step {ck.get('step', '?')})"
        if "averaged" in ck:
            self.name = f"ours (PyTorch, mean of steps {ck['averaged'].replace(' ', ', ')})"
        self.expand = dsp.erb_expand()
        self.gates = (model_lib.GATE_MIN, model_lib.GATE_MAX)

    def run(self, x):
        torch = self.torch
        n = x.size
        pad = (-n) % dsp.HOP_SIZE + LATENCY
        xp = np.concatenate([x, np.zeros(pad, np.float32)])
        spec, ferb, fcplx = dsp.features(xp)
        with torch.no_grad():
            fe = torch.from_numpy(ferb)[None, None]
            fs = torch.from_numpy(np.stack([fcplx.real, fcplx.imag])[None].astype(np.float32))
            m, coefs, lsnr = self.net(fe, fs)
        m = m[0, 0].numpy()
        coefs = coefs[0].numpy().reshape(-1, dsp.NB_DF, dsp.DF_ORDER, 2)
        coefs = coefs[..., 0] + 1j * coefs[..., 1]
        lsnr = lsnr[0, :, 0].numpy()
        T = spec.shape[0]
        la = dsp.LOOKAHEAD
        target = np.concatenate([np.zeros((la, spec.shape[1]), np.complex64), spec[:-la]])
        y = target * (m @ self.expand)
        xp_lo = np.concatenate([np.zeros((dsp.DF_ORDER - 1, dsp.NB_DF), np.complex64),
                                spec[:, :dsp.NB_DF]])
        lo = np.zeros((T, dsp.NB_DF), np.complex64)
        for i in range(dsp.DF_ORDER):
            lo += xp_lo[i:i + T] * coefs[:, :, i]
        y[:, :dsp.NB_DF] = lo
        silence = lsnr < self.gates[0]
        clean = lsnr > self.gates[1]
        y[silence] = 0
        y[clean] = target[clean]
        out = dsp.istft(y)
        return out[LATENCY:LATENCY + n]


class Cpp:
    def __init__(self, tool):
        self.tool = tool
        self.name = "ours (C++ " + os.path.basename(tool) + ")"

    def run(self, x):
        with tempfile.TemporaryDirectory() as d:
            wavfile.write(os.path.join(d, "in.wav"), 48000, x)
            subprocess.run([self.tool, os.path.join(d, "in.wav"), os.path.join(d, "out.wav")],
                           check=True, stdout=subprocess.DEVNULL)
            y = read(os.path.join(d, "out.wav"))
        return y[LATENCY:LATENCY + x.size]


class Speex:
    name = "SpeexDSP preprocessor"

    def __init__(self, suppress_db=-30):
        self.lib = ctypes.CDLL("libspeexdsp.so.1")
        self.lib.speex_preprocess_state_init.restype = ctypes.c_void_p
        self.lib.speex_preprocess_state_init.argtypes = [ctypes.c_int, ctypes.c_int]
        self.lib.speex_preprocess_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
        self.lib.speex_preprocess_run.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.lib.speex_preprocess_state_destroy.argtypes = [ctypes.c_void_p]
        self.suppress = suppress_db

    def run(self, x):
        n = 480
        st = self.lib.speex_preprocess_state_init(n, 48000)
        one = ctypes.c_int(1)
        sup = ctypes.c_int(self.suppress)
        self.lib.speex_preprocess_ctl(st, 0, ctypes.byref(one))  # SET_DENOISE
        self.lib.speex_preprocess_ctl(st, 18, ctypes.byref(sup))  # SET_NOISE_SUPPRESS
        pcm = np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)
        out = np.zeros_like(pcm)
        frame = np.zeros(n, np.int16)
        for s in range(0, pcm.size - n + 1, n):
            frame[:] = pcm[s:s + n]
            self.lib.speex_preprocess_run(st, frame.ctypes.data)
            out[s:s + n] = frame
        self.lib.speex_preprocess_state_destroy(st)
        return out.astype(np.float32) / 32768


class NodePeer:
    def __init__(self, kind):
        self.kind = kind
        self.name = {"rnnoise": "RNNoise (npm wasm)", "gtcrn": "GTCRN (npm wasm, 16 kHz inside)"}[kind]
        self.dir = os.environ.get("PEER_DIR", os.path.join(TRAIN, "work", "peers"))

    def run(self, x):
        with tempfile.TemporaryDirectory() as d:
            x.astype(np.float32).tofile(os.path.join(d, "in.f32"))
            subprocess.run(["node", os.path.join(HERE, "run_peer.mjs"), self.kind,
                            os.path.join(d, "in.f32"), os.path.join(d, "out.f32")], check=True,
                           env=dict(os.environ, PEER_DIR=self.dir), stdout=subprocess.DEVNULL)
            return np.fromfile(os.path.join(d, "out.f32"), np.float32)


def find_delay(system, clean):
    y = system.run(clean)
    best, lag = -1, 0
    for d in range(0, 4000):
        c = np.dot(y[d:], clean[:clean.size - d]) / (np.linalg.norm(y[d:]) + 1e-9)
        if c > best:
            best, lag = c, d
    return lag


class Aligned:
    def __init__(self, system, delay):
        self.s, self.delay, self.name = system, delay, system.name

    def run(self, x):
        y = self.s.run(np.concatenate([x, np.zeros(self.delay + 2048, np.float32)]))
        return y[self.delay:self.delay + x.size]


def make(spec):
    if spec == "noisy":
        return Noisy()
    if spec.startswith("torch:"):
        return Torch(spec[6:])
    if spec.startswith("cpp:"):
        return Cpp(spec[4:])
    if spec == "speex":
        return Speex()
    if spec in ("rnnoise", "gtcrn"):
        return NodePeer(spec)
    raise SystemExit("unknown system " + spec)


# ---- evaluation -----------------------------------------------------------------------------
def evaluate(system, meta):
    rows = []
    for it in meta:
        x = read(os.path.join(SET, it["name"] + "_noisy.wav"))
        s = read(os.path.join(SET, it["name"] + "_clean.wav"))
        y = system.run(x)
        r = dict(it)
        if it["kind"] == "mix":
            r["si_sdr_in"] = metrics.si_sdr(x, s)
            r["si_sdr"] = metrics.si_sdr(y, s)
            r["seg_snr"] = metrics.seg_snr(y, s)
            r["estoi"] = metrics.estoi(y, s)
            r["pause_atten"] = metrics.pause_atten(y, x, s)
            if it.get("fullband"):
                r["lsd_hi"] = metrics.lsd_hi(y, s)
        elif it["kind"] == "clean":
            r["si_sdr"] = metrics.si_sdr(y, s)
            if it.get("fullband"):
                r["lsd_hi"] = metrics.lsd_hi(y, s)
        else:
            r["atten"] = metrics.level_change(y, x)
        rows.append(r)
    return rows


def summary(rows):
    def mean(key, sel):
        v = [r[key] for r in sel if key in r and np.isfinite(r[key])]
        return float(np.mean(v)) if v else float("nan")

    out = {}
    mix = [r for r in rows if r["kind"] == "mix"]
    for snr in sorted({r["snr"] for r in mix}):
        sel = [r for r in mix if r["snr"] == snr]
        out[f"snr{snr:+d}"] = {k: mean(k, sel) for k in
                               ("si_sdr_in", "si_sdr", "seg_snr", "estoi", "pause_atten")}
        out[f"snr{snr:+d}"]["si_sdr_impr"] = out[f"snr{snr:+d}"]["si_sdr"] - out[f"snr{snr:+d}"]["si_sdr_in"]
    out["all"] = {k: mean(k, mix) for k in ("si_sdr_in", "si_sdr", "seg_snr", "estoi",
                                            "pause_atten", "lsd_hi")}
    out["all"]["si_sdr_impr"] = out["all"]["si_sdr"] - out["all"]["si_sdr_in"]
    pa = [r["pause_atten"] for r in mix if np.isfinite(r.get("pause_atten", float("nan")))]
    out["all"]["pause_atten_median"] = float(np.median(pa)) if pa else float("nan")
    cl = [r for r in rows if r["kind"] == "clean"]
    out["clean_only"] = {"si_sdr": mean("si_sdr", cl), "lsd_hi": mean("lsd_hi", cl)}
    out["noise_only"] = {"atten": mean("atten", [r for r in rows if r["kind"] == "noise"])}
    return out


def table(results):
    lines = ["| system | SNR in (dB) | SI-SDR out | SI-SDR impr. | seg. SNR | ESTOI | pause atten. (dB) |",
             "|---|---|---|---|---|---|---|"]
    for name, s in results.items():
        for key in [k for k in s if k.startswith("snr")] + ["all"]:
            v = s[key]
            label = key[3:] if key.startswith("snr") else "mean"
            lines.append(f"| {name} | {label} | {v['si_sdr']:.2f} | {v['si_sdr_impr']:.2f} | "
                         f"{v['seg_snr']:.2f} | {v['estoi']:.3f} | {v['pause_atten']:.1f} |")
    lines.append("")
    lines.append("| system | mean SI-SDR impr. (dB) | mean ESTOI | median pause atten. (dB) | "
                 "LSD > 8 kHz, mixtures (dB) | clean-only SI-SDR (dB) | LSD > 8 kHz, clean-only (dB) "
                 "| noise-only attenuation (dB) |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for name, s in results.items():
        med = s["all"].get("pause_atten_median", float("nan"))
        lines.append(f"| {name} | {s['all']['si_sdr_impr']:.2f} | {s['all']['estoi']:.3f} | {med:.1f} | "
                     f"{s['all']['lsd_hi']:.2f} | {s['clean_only']['si_sdr']:.2f} | "
                     f"{s['clean_only']['lsd_hi']:.2f} | {s['noise_only']['atten']:.1f} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("systems", nargs="+")
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    meta = json.load(open(os.path.join(SET, "meta.json")))
    clean_ref = read(os.path.join(SET, [m for m in meta if m["kind"] == "clean"][0]["name"] +
                                  "_clean.wav"))
    results = {}
    raw = {}
    for spec in args.systems:
        sysm = make(spec)
        if spec in ("speex", "rnnoise", "gtcrn"):
            d = find_delay(sysm, clean_ref)
            print(f"{sysm.name}: latency {d} samples", file=sys.stderr)
            sysm = Aligned(sysm, d)
        rows = evaluate(sysm, meta)
        results[sysm.name] = summary(rows)
        raw[sysm.name] = rows
    print(table(results))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": results, "rows": raw}, f, indent=1)


if __name__ == "__main__":
    main()
