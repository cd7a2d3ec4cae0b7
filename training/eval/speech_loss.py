#!/usr/bin/python3
"""Where the suppressor loses speech: per-frame accounting on held-out mixtures, PyTorch path.

    /usr/bin/python3 training/eval/speech_loss.py CKPT [--set DIR] [--snrs -5 0 5] [--json OUT]

The per-hop enhancement is linear in its input once the networks' outputs are fixed (the gains,
the deep-filter taps and the gate decision are computed from the noisy features), so each stage
can be applied to the clean speech alone: what it keeps of the speech is what it keeps of the
speech inside the mixture.  Per target frame (the frame call t enhances, two hops back):
  gate   frames whose local-SNR estimate is below -15 dB are silenced whole, above 35 dB passed
  mask   ERB gains on bins 96 and up (4.8 kHz and up)
  df     the deep filter on bins 0 .. 95 (everything below 4.8 kHz: most of the speech energy and
         every band ESTOI looks at)
Frames are grouped by their true local SNR (clean vs noise energy of the frame).  Printed per
group: share of speech frames, local-SNR estimate, share silenced by the gate, and the speech
energy each stage keeps (dB, energy-weighted within the group).

Then whole-clip measures (ESTOI, SI-SDR) of variants of the per-hop assembly, which tell how much
each stage costs: the product as is; gates off; the local-SNR output shifted by +-5 dB; the deep
filter replaced by the identity (low bins untouched) or by the ERB gains; an oracle gate that
silences only frames without speech.
"""
import argparse
import json
import os
import sys

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
TRAIN = os.path.dirname(HERE)
sys.path.insert(0, TRAIN)
sys.path.insert(0, HERE)
import dsp  # noqa: E402
import metrics  # noqa: E402

LATENCY = dsp.FFT_SIZE - dsp.HOP_SIZE + dsp.LOOKAHEAD * dsp.HOP_SIZE
BINS = [(-99, -10), (-10, -5), (-5, 0), (0, 5), (5, 15), (15, 99)]
VARIANTS = ["product", "gates off", "lsnr +5 dB", "lsnr -5 dB", "df = identity",
            "df = erb gains", "oracle gate"]


def read(path):
    return wavfile.read(path)[1].astype(np.float32)


class Net:
    def __init__(self, ckpt):
        import torch
        import model as model_lib
        torch.set_num_threads(2)
        self.torch = torch
        ck = torch.load(ckpt, map_location="cpu")
        self.net = model_lib.Kestrin(model_lib.from_checkpoint_args(ck.get("args")))
        self.net.load_state_dict(ck["model"])
        self.net.eval()
        self.step = ck.get("step", "?")
        self.gates = (model_lib.GATE_MIN, model_lib.GATE_MAX)

    def outputs(self, xp):
        torch = self.torch
        spec, ferb, fcplx = dsp.features(xp)
        with torch.no_grad():
            fe = torch.from_numpy(ferb)[None, None]
            fs = torch.from_numpy(np.stack([fcplx.real, fcplx.imag])[None].astype(np.float32))
            m, coefs, lsnr = self.net(fe, fs)
        m = m[0, 0].numpy()
        coefs = coefs[0].numpy().reshape(-1, dsp.NB_DF, dsp.DF_ORDER, 2)
        return spec, m, coefs[..., 0] + 1j * coefs[..., 1], lsnr[0, :, 0].numpy()


def delayed(z, la=dsp.LOOKAHEAD):
    return np.concatenate([np.zeros((la, z.shape[1]), z.dtype), z[:-la]])


def stage_mask(z, gains):
    return delayed(z) * gains


def stage_df(z, coefs):
    T = z.shape[0]
    xp = np.concatenate([np.zeros((dsp.DF_ORDER - 1, dsp.NB_DF), z.dtype), z[:, :dsp.NB_DF]])
    lo = np.zeros((T, dsp.NB_DF), np.complex128)
    for i in range(dsp.DF_ORDER):
        lo += xp[i:i + T] * coefs[:, :, i]
    return lo


def assemble(z, gains, coefs, lsnr, gates, df_mode="df", gate_mode="product", oracle=None):
    """The per-hop assembly applied to spectrum z (noisy, clean or noise alone)."""
    y = stage_mask(z, gains).astype(np.complex128)
    if df_mode == "df":
        y[:, :dsp.NB_DF] = stage_df(z, coefs)
    elif df_mode == "identity":
        y[:, :dsp.NB_DF] = delayed(z)[:, :dsp.NB_DF]
    target = delayed(z)
    if gate_mode == "product":
        y[lsnr < gates[0]] = 0
        y[lsnr > gates[1]] = target[lsnr > gates[1]]
    elif gate_mode == "oracle":
        y[~oracle] = 0
    return y


def analyse(net, set_dir, snrs):
    meta = json.load(open(os.path.join(set_dir, "meta.json")))
    clips = [m for m in meta if m["kind"] == "mix" and m["snr"] in snrs]
    expand = dsp.erb_expand()
    frames = []  # (true lsnr, est lsnr, E_s lo, E_s hi, kept lo by df, kept hi by mask, gate)
    scores = {v: {"estoi": [], "si_sdr": []} for v in VARIANTS + ["unprocessed"]}
    per_snr = {}
    for it in clips:
        x = read(os.path.join(set_dir, it["name"] + "_noisy.wav"))
        s = read(os.path.join(set_dir, it["name"] + "_clean.wav"))
        n = x.size
        pad = (-n) % dsp.HOP_SIZE + LATENCY
        xp = np.concatenate([x, np.zeros(pad, np.float32)])
        sp = np.concatenate([s, np.zeros(pad, np.float32)])
        X, m, coefs, lsnr = net.outputs(xp)
        S = dsp.stft(sp)
        N = X - S
        gains = m @ expand
        St, Nt = delayed(S), delayed(N)
        es = np.sum(np.abs(St) ** 2, axis=1)
        en = np.sum(np.abs(Nt) ** 2, axis=1)
        true = 10 * np.log10((es + 1e-20) / (en + 1e-20))
        speech = es > es.max() * 1e-4  # frames within 40 dB of the clip's loudest
        ms = np.abs(stage_mask(S, gains)[:, dsp.NB_DF:]) ** 2
        ds = np.abs(stage_df(S, coefs)) ** 2
        for t in np.nonzero(speech)[0]:
            g = 0 if lsnr[t] < net.gates[0] else (2 if lsnr[t] > net.gates[1] else 1)
            frames.append((true[t], lsnr[t], np.sum(np.abs(St[t, :dsp.NB_DF]) ** 2),
                           np.sum(np.abs(St[t, dsp.NB_DF:]) ** 2), ds[t].sum(), ms[t].sum(), g,
                           it["snr"]))
        outs = {}
        for v in VARIANTS:
            kw = {}
            if v == "gates off":
                kw["gate_mode"] = "none"
            elif v == "lsnr +5 dB":
                kw["lsnr"] = lsnr + 5
            elif v == "lsnr -5 dB":
                kw["lsnr"] = lsnr - 5
            elif v == "df = identity":
                kw["df_mode"] = "identity"
            elif v == "df = erb gains":
                kw["df_mode"] = "mask"
            elif v == "oracle gate":
                kw["gate_mode"] = "oracle"
            kw.setdefault("lsnr", lsnr)
            y = assemble(X, gains, coefs, gates=net.gates, oracle=speech, **kw)
            outs[v] = dsp.istft(y.astype(np.complex64))[LATENCY:LATENCY + n]
        outs["unprocessed"] = x
        for v, y in outs.items():
            e, q = metrics.estoi(y, s), metrics.si_sdr(y, s)
            scores[v]["estoi"].append(e)
            scores[v]["si_sdr"].append(q)
            per_snr.setdefault((v, it["snr"]), []).append(e)
    return np.array(frames), scores, per_snr


def noise_only(net, set_dir):
    """Noise-only clips: per level, the share of frames the gate silences, the mean local-SNR
    estimate, and the level drop of the whole clip with the gates and without them."""
    meta = json.load(open(os.path.join(set_dir, "meta.json")))
    expand = dsp.erb_expand()
    rows = {}
    for it in meta:
        if it["kind"] != "noise":
            continue
        x = read(os.path.join(set_dir, it["name"] + "_noisy.wav"))
        pad = (-x.size) % dsp.HOP_SIZE + LATENCY
        X, m, coefs, lsnr = net.outputs(np.concatenate([x, np.zeros(pad, np.float32)]))
        gains = m @ expand
        ex = np.sum(np.abs(delayed(X)) ** 2)
        drop = {}
        for mode in ("product", "none"):
            y = assemble(X, gains, coefs, lsnr, net.gates, gate_mode=mode)
            drop[mode] = 10 * np.log10(ex / (np.sum(np.abs(y) ** 2) + 1e-30))
        rows.setdefault(it.get("level", "?"), []).append(
            ((lsnr < net.gates[0]).mean(), lsnr.mean(), drop["product"], drop["none"]))
    lines = ["", "| noise-only level (dBFS) | frames silenced by the gate | mean local-SNR estimate (dB) | "
             "level drop (dB) | level drop without the gates (dB) |", "|---|---|---|---|---|"]
    for lev in sorted(rows, key=str):
        a = np.array(rows[lev])
        lines.append(f"| {lev} | {a[:, 0].mean():.3f} | {a[:, 1].mean():.1f} | {a[:, 2].mean():.1f} | "
                     f"{a[:, 3].mean():.1f} |")
    return "\n".join(lines)


def report(frames, scores, per_snr, snrs, step):
    lines = [f"Speech-active target frames of {len(frames)} (input SNR {', '.join(map(str, snrs))} dB), "
             f"checkpoint step {step}:", "",
             "| true local SNR (dB) | share of speech frames | mean lsnr estimate (dB) | silenced by the -15 dB gate | "
             "passed (> 35 dB) | speech kept < 4.8 kHz by the deep filter (dB) | speech kept >= 4.8 kHz by the ERB gains (dB) | "
             "speech kept by gate + stages (dB) |",
             "|---|---|---|---|---|---|---|---|"]
    true, est, elo, ehi, klo, khi, g = (frames[:, i] for i in range(7))
    for lo, hi in BINS:
        sel = (true >= lo) & (true < hi)
        if not sel.any():
            continue
        run = sel & (g == 1)
        kept_df = 10 * np.log10(klo[run].sum() / (elo[run].sum() + 1e-30) + 1e-30)
        kept_m = 10 * np.log10(khi[run].sum() / (ehi[run].sum() + 1e-30) + 1e-30)
        tot_in = (elo + ehi)[sel].sum()
        tot_out = ((klo + khi) * (g == 1) + (elo + ehi) * (g == 2))[sel].sum()
        kept = 10 * np.log10(tot_out / (tot_in + 1e-30) + 1e-30)
        label = f"{lo} … {hi}" if -99 < lo and hi < 99 else (f"< {hi}" if lo == -99 else f">= {lo}")
        lines.append(f"| {label} | {sel.mean():.3f} | {est[sel].mean():.1f} | {(g[sel] == 0).mean():.3f} | "
                     f"{(g[sel] == 2).mean():.3f} | {kept_df:.2f} | {kept_m:.2f} | {kept:.2f} |")
    etot = (elo + ehi).sum()
    lost_gate = (elo + ehi)[g == 0].sum() / etot
    lost_df = np.maximum(0, elo - klo)[g == 1].sum() / etot
    lost_m = np.maximum(0, ehi - khi)[g == 1].sum() / etot
    lines += ["", f"Share of the speech energy removed: by the gate {lost_gate:.4f}, by the deep filter "
              f"{lost_df:.4f}, by the ERB gains {lost_m:.4f}.", ""]
    lines.append("| variant | " + " | ".join(f"ESTOI at {s:+d} dB" for s in snrs) + " | mean ESTOI | mean SI-SDR (dB) |")
    lines.append("|---|" + "---|" * (len(snrs) + 2))
    for v, sc in scores.items():
        cells = [f"{np.mean(per_snr[(v, s)]):.3f}" for s in snrs]
        lines.append(f"| {v} | " + " | ".join(cells) + f" | {np.mean(sc['estoi']):.3f} | {np.mean(sc['si_sdr']):.2f} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ckpt")
    ap.add_argument("--set", default=os.path.join(TRAIN, "data", "evalset"))
    ap.add_argument("--snrs", type=int, nargs="+", default=[-5, 0, 5])
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    net = Net(args.ckpt)
    frames, scores, per_snr = analyse(net, args.set, args.snrs)
    print(report(frames, scores, per_snr, args.snrs, net.step))
    print(noise_only(net, args.set))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"frames": frames.tolist(), "scores": scores}, f)


if __name__ == "__main__":
    main()
