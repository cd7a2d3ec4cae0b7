#!/usr/bin/python3
"""Full-band material from Debian packages (fetched with `apt-get download`, unpacked with
`dpkg-deb -x`): spoken letters, words and stamp descriptions (speech) and game sound effects
and ambience (noise). Keeps only files recorded at >= 44.1 kHz, resamples them to 48 kHz and
drops speech whose noise floor is not well below its level (we train on it as *clean* speech).

Output under training/data/: fullband48k.f32 + fullband48k.json (items with kind speech|noise,
group, split train|val, source package).
"""
import concurrent.futures as cf
import glob
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

import prepare_extra

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DEB = os.path.join(DATA, "debian")
PACKAGES = ["klettres-data", "ktuberling-data", "tuxpaint-stamps-default", "supertuxkart-data"]


def fetch():
    prepare_extra.fetch(DEB, PACKAGES)


def listing(every=(("klettres-data", 2), ("ktuberling-data", 2),
                    ("tuxpaint-stamps-default", 3))):
    """Candidate files, a fixed subset of each package (every n-th file of the sorted list) so
    that preparation stays within minutes."""
    items = _all_files()
    keep = []
    count = {}
    step = dict(every)
    for it in items:
        key = (it[0], it[1])
        i = count.get(key, 0)
        count[key] = i + 1
        if i % step.get(it[1], 1) == 0:
            keep.append(it)
    return keep


def _all_files():
    items = []
    for f in sorted(glob.glob(os.path.join(DEB, "klettres-data/usr/share/klettres/*/*/*.ogg"))):
        lang = f.split("/")[-3]
        items.append(("speech", "klettres-data", "klettres/" + lang, f))
    for f in sorted(glob.glob(os.path.join(DEB, "ktuberling-data/usr/share/ktuberling/sounds/*/*"))):
        if f.endswith((".ogg", ".wav", ".flac")):
            lang = f.split("/")[-2]
            items.append(("speech", "ktuberling-data", "ktuberling/" + lang, f))
    for f in sorted(glob.glob(os.path.join(DEB, "tuxpaint-stamps-default/usr/share/tuxpaint/stamps/**/*.ogg"),
                           recursive=True)):
        base = os.path.basename(f)
        if "_desc" in base:
            items.append(("speech", "tuxpaint-stamps-default", "tuxpaint/" + base, f))
        else:
            items.append(("noise", "tuxpaint-stamps-default", "tuxpaint-sfx", f))
    for f in sorted(glob.glob(os.path.join(DEB, "supertuxkart-data/usr/share/games/supertuxkart/data/sfx/*.ogg"))):
        items.append(("noise", "supertuxkart-data", "stk/" + os.path.basename(f), f))
    return items


def decode(path):
    """(original rate, samples at 48 kHz)."""
    try:  # in-process: far cheaper than a process per file on a busy machine
        import soundfile
        from math import gcd
        from scipy import signal
        x, rate = soundfile.read(path, dtype="float32", always_2d=True)
        x = x.mean(axis=1)
        if rate != 48000:
            g = gcd(48000, rate)
            x = signal.resample_poly(x, 48000 // g, rate // g).astype(np.float32)
        return rate, x
    except (ImportError, RuntimeError):
        pass
    return _decode_ffmpeg(path)


def _decode_ffmpeg(path):
    """(original rate, samples at 48 kHz) with one ffmpeg run; the rate is read from its log."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-ac", "1", "-ar",
                        "48000", "-af", "aresample=resampler=soxr", "-f", "f32le", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rate = 0
    for line in r.stderr.decode("utf-8", "replace").splitlines():
        if "Audio:" in line and " Hz" in line and rate == 0:
            try:
                rate = int(line.split(" Hz")[0].rsplit(" ", 1)[1])
            except ValueError:
                pass
    return rate, np.frombuffer(r.stdout, dtype=np.float32)


def quality(x):
    """(level dB, floor dB, share of energy above 8 kHz in dB) from 20 ms frames."""
    n = x.size // 960
    if n < 5:
        return -200.0, -200.0, -200.0
    fr = x[: n * 960].reshape(n, 960)
    e = 10 * np.log10(np.mean(fr ** 2, axis=1) + 1e-12)
    spec = np.abs(np.fft.rfft(fr * np.hanning(960), axis=1)) ** 2
    hf = 10 * np.log10(spec[:, 160:].sum() / (spec.sum() + 1e-20) + 1e-20)
    return float(np.percentile(e, 95)), float(np.percentile(e, 5)), float(hf)


def work(item):
    kind, pkg, group, path = item
    rate, x = decode(path)
    if rate < 44100 or x.size < 4800:
        return None
    lev, floor, hf = quality(x)
    if kind == "speech":
        # Clean targets only: a floor at least 35 dB under the level (or digital silence), real
        # content above 8 kHz, and not dominated by hiss up there.
        if lev < -50 or (lev - floor < 35 and floor > -80) or hf < -45 or hf > -8:
            return None
    else:
        if lev < -70:
            return None
    split = "val" if int(hashlib.sha1(group.encode()).hexdigest(), 16) % 10 == 0 else "train"
    return dict(kind=kind, package=pkg, group=group, path=os.path.relpath(path, DEB), rate=rate,
                level_db=round(lev, 1), floor_db=round(floor, 1), hf_db=round(hf, 1),
                split=split), np.clip(x, -1, 1).astype(np.float32)


def main():
    fetch()
    items = listing()
    print(f"{len(items)} candidate files", flush=True)
    index = []
    offset = 0
    with open(os.path.join(DATA, "fullband48k.f32.tmp"), "wb") as f, \
            cf.ThreadPoolExecutor(max_workers=3) as pool:
        for res in pool.map(work, items):
            if res is None:
                continue
            row, x = res
            f.write(x.tobytes())
            row.update(offset=offset, length=int(x.size))
            offset += x.size
            index.append(row)
    os.replace(os.path.join(DATA, "fullband48k.f32.tmp"), os.path.join(DATA, "fullband48k.f32"))
    with open(os.path.join(DATA, "fullband48k.json"), "w") as f:
        json.dump({"rate": 48000, "items": index}, f)
    for kind in ("speech", "noise"):
        sel = [r for r in index if r["kind"] == kind]
        print(f"{kind}: {len(sel)} files, {sum(r['length'] for r in sel) / 48000 / 60:.1f} min",
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
