#!/usr/bin/python3
"""Evaluates suppressors on the held-out-source set (make_heldout.py): per input SNR, per noise
category, DNSMOS beside SI-SDR and ESTOI, noise-only clips per level, clean-only clips.

    /usr/bin/python3 training/eval/heldout.py SYSTEM [SYSTEM ...] [--cache DIR] [--jobs N]

SYSTEM as in evaluate.py (noisy, torch:CKPT, cpp:DENOISE_WAV, speex, rnnoise, gtcrn).  Each
system's outputs and scores are kept under --cache (default training/work/heldout/<slug>/), so a
later run that names the same system again only prints; pass --fresh to recompute.  DNSMOS runs
through ../shared/tools/dnsmos/dnsmos.mjs under Node (onnxruntime-node from DNSMOS_ORT_DIR, default
training/work/ort).
"""
import argparse
import json
import os
import re
import subprocess
import sys

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
TRAIN = os.path.dirname(HERE)
sys.path.insert(0, TRAIN)
sys.path.insert(0, HERE)
import evaluate  # noqa: E402
import metrics  # noqa: E402

SET = os.path.join(TRAIN, "data", "heldout")
DNSMOS = os.path.normpath(os.path.join(TRAIN, "..", "..", "shared", "tools", "dnsmos", "dnsmos.mjs"))
CACHE = os.path.join(TRAIN, "work", "heldout")
CATEGORIES = ("street", "machines", "water", "babble", "rain", "wind", "animals", "places")


def slug(spec):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", spec)[-80:]


def dnsmos(paths, jobs):
    env = dict(os.environ)
    env.setdefault("DNSMOS_ORT_DIR", os.path.join(TRAIN, "work", "ort"))
    r = subprocess.run(["node", DNSMOS, "--json", "--jobs", str(jobs)] + paths,
                       stdout=subprocess.PIPE, env=env, check=True)
    out = {}
    for line in r.stdout.decode().splitlines():
        d = json.loads(line)
        if d.get("file") != "MEAN":
            out[os.path.basename(d["file"])] = d
    return out


def run_system(spec, meta, cache, jobs, fresh):
    d = os.path.join(cache, slug(spec))
    res_path = os.path.join(d, "rows.json")
    if os.path.exists(res_path) and not fresh:
        return json.load(open(res_path))
    os.makedirs(d, exist_ok=True)
    system = evaluate.make(spec)
    if spec in ("speex", "rnnoise", "gtcrn"):
        ref = [m for m in meta if m["kind"] == "clean"][0]["name"]
        lag = evaluate.find_delay(system, evaluate.read(os.path.join(SET, ref + "_clean.wav")))
        system = evaluate.Aligned(system, lag)
    rows = []
    paths = []
    for it in meta:
        x = evaluate.read(os.path.join(SET, it["name"] + "_noisy.wav"))
        s = evaluate.read(os.path.join(SET, it["name"] + "_clean.wav"))
        y = system.run(x).astype(np.float32)
        p = os.path.join(d, it["name"] + ".wav")
        wavfile.write(p, 48000, y)
        r = dict(it, system=system.name)
        if it["kind"] == "mix":
            r.update(si_sdr_in=metrics.si_sdr(x, s), si_sdr=metrics.si_sdr(y, s),
                     estoi=metrics.estoi(y, s), estoi_in=metrics.estoi(x, s))
            if it.get("fullband"):
                r["lsd_hi"] = metrics.lsd_hi(y, s)
            paths.append(p)
        elif it["kind"] == "clean":
            r["si_sdr"] = metrics.si_sdr(y, s)
            if it.get("fullband"):
                r["lsd_hi"] = metrics.lsd_hi(y, s)
        else:
            r["atten"] = metrics.level_change(y, x)
        rows.append(r)
    scores = dnsmos(paths, jobs)
    for r in rows:
        sc = scores.get(r["name"] + ".wav")
        if sc:
            r.update(sig=sc["SIG"], bak=sc["BAK"], ovrl=sc["OVRL"])
    json.dump(rows, open(res_path, "w"), indent=0)
    return rows


def mean(rows, key):
    v = [r[key] for r in rows if key in r and np.isfinite(r[key])]
    return float(np.mean(v)) if v else float("nan")


def tables(results):
    out = []
    out.append("| system | SI-SDR (dB) | SI-SDR impr. (dB) | ESTOI | DNSMOS SIG / BAK / OVRL | "
               "noise-only drop at -20 / -30 / -40 / -50 dBFS (dB) | clean-only SI-SDR (dB) | "
               "LSD > 8 kHz, full-band mixtures (dB) |")
    out.append("|---|---|---|---|---|---|---|---|")
    for name, rows in results.items():
        mix = [r for r in rows if r["kind"] == "mix"]
        noise = [r for r in rows if r["kind"] == "noise"]
        drops = " / ".join(f"{mean([r for r in noise if r['level'] == lv], 'atten'):.1f}"
                           for lv in (-20, -30, -40, -50))
        out.append(f"| {name} | {mean(mix, 'si_sdr'):.2f} | {mean(mix, 'si_sdr') - mean(mix, 'si_sdr_in'):.2f} | "
                   f"{mean(mix, 'estoi'):.3f} | {mean(mix, 'sig'):.2f} / {mean(mix, 'bak'):.2f} / "
                   f"{mean(mix, 'ovrl'):.2f} | {drops} | "
                   f"{mean([r for r in rows if r['kind'] == 'clean'], 'si_sdr'):.2f} | {mean(mix, 'lsd_hi'):.2f} |")
    snrs = sorted({r["snr"] for rows in results.values() for r in rows if r["kind"] == "mix"})
    for key, label, fmt in (("estoi", "ESTOI", "{:.3f}"), ("si_sdr", "SI-SDR (dB)", "{:.2f}"),
                            ("ovrl", "DNSMOS OVRL", "{:.2f}")):
        out += ["", f"| {label} by input SNR | " + " | ".join(f"{s:+d} dB" for s in snrs) + " |",
                "|---|" + "---|" * len(snrs)]
        for name, rows in results.items():
            cells = [fmt.format(mean([r for r in rows if r["kind"] == "mix" and r["snr"] == s], key))
                     for s in snrs]
            out.append(f"| {name} | " + " | ".join(cells) + " |")
    for key, label, fmt in (("estoi", "ESTOI", "{:.3f}"), ("si_sdr", "SI-SDR (dB)", "{:.2f}"),
                            ("ovrl", "DNSMOS OVRL", "{:.2f}")):
        out += ["", f"| {label} by noise category | " + " | ".join(CATEGORIES) + " |",
                "|---|" + "---|" * len(CATEGORIES)]
        for name, rows in results.items():
            cells = [fmt.format(mean([r for r in rows if r["kind"] == "mix" and r["category"] == c], key))
                     for c in CATEGORIES]
            out.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("systems", nargs="+")
    ap.add_argument("--cache", default=CACHE)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--fresh", action="store_true")
    args = ap.parse_args()
    meta = json.load(open(os.path.join(SET, "meta.json")))
    results = {}
    for spec in args.systems:
        rows = run_system(spec, meta, args.cache, args.jobs, args.fresh)
        results[rows[0]["system"]] = rows
        print(f"{rows[0]['system']}: done", file=sys.stderr, flush=True)
    print(tables(results))


if __name__ == "__main__":
    main()
