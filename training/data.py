"""On-the-fly mixing of training examples at 48 kHz (numpy/scipy only; runs in loader workers).

An example is `seconds` of audio: clean speech (band-limited read speech or full-band Debian
speech, sometimes reverberant), plus a noise made of real recordings, coloured noise, mains hum,
babble and keyboard-like clicks, at an SNR of -5..30 dB and a level of -45..0 dBFS, coloured by a
random microphone response and sometimes band-limited; some examples are clean-only or
noise-only.  Returned arrays (float32):
  noisy_spec [T, F, 2], clean_spec [T, F, 2], feat_erb [T, nb_erb], feat_spec [T, nb_df, 2],
  lsnr [T] (true local SNR of each frame in dB, clipped to the lsnr output range),
  hi_valid (1 when the clean target is trustworthy above 8 kHz, else 0).
"""
import json
import os

import numpy as np
from scipy import signal

import dsp

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
SR = dsp.SR
LSNR_RANGE = (-20.0, 40.0)


def _load(name):
    path = os.path.join(DATA, name)
    if not os.path.exists(path + ".json"):
        return None, None
    meta = json.load(open(path + ".json"))
    arr = np.memmap(path + ".f32", dtype=np.float32, mode="r")
    return meta, arr


class Corpus:
    """Indexes of the decoded audio, split by speaker / recording / group."""

    def __init__(self, split, clean_targets=False, more_noise=False, ambience=False):
        self.split = split
        spl = json.load(open(os.path.join(DATA, "split.json")))
        val_spk = set(spl["val_speakers"])
        val_rec = set(spl["val_noise_recordings"])
        smeta, self.speech = _load("speech16k")
        nmeta, self.noise = _load("noise48k")
        want_val = split == "val"
        self.speakers = {}
        for it in smeta["items"]:
            if (it["speaker"] in val_spk) == want_val:
                self.speakers.setdefault(it["speaker"], []).append((it["offset"], it["length"]))
        self.speaker_ids = sorted(self.speakers)
        self.noises = []
        for it in nmeta["items"]:
            rec = it["path"].rsplit("_", 1)[0]
            if (rec in val_rec) == want_val:
                w = 1.0 if it["orig_rate"] >= 44100 else 0.6
                self.noises.append((it["offset"], it["length"], w))
        nw = np.array([n[2] * n[1] for n in self.noises], dtype=np.float64)
        self.noise_p = nw / nw.sum()
        fmeta, self.fb = _load("fullband48k")
        # the speech with its recordings' floor removed (clean_speech.py), same offsets
        self.speech_t = self.fb_t = None
        if clean_targets:
            self.speech_t = np.memmap(os.path.join(DATA, "speech16k_clean.f32"), dtype=np.float32,
                                      mode="r")
            if fmeta is not None:
                self.fb_t = np.memmap(os.path.join(DATA, "fullband48k_clean.f32"),
                                      dtype=np.float32, mode="r")
        self.fb_speech = {}
        self.fb_noise = []
        if fmeta is not None:
            for it in fmeta["items"]:
                if it["split"] != split:
                    continue
                if it["kind"] == "speech":
                    self.fb_speech.setdefault(it["group"], []).append((it["offset"], it["length"]))
                else:
                    self.fb_noise.append((it["offset"], it["length"]))
        self.fb_groups = sorted(self.fb_speech)
        # more real noise (prepare_extra.py): its held-out part belongs to the validation
        emeta, self.extra = _load("extra48k")
        self.extra_noise = []
        if emeta is not None:
            want = "heldout" if want_val else "train"
            for it in emeta["items"]:
                if it["split"] == want:
                    self.extra_noise.append((it["offset"], it["length"]))
        # still more, for training only (prepare_more.py)
        self.more, self.more_noise = _training_noise(more_noise and split == "train", "more48k",
                                                     "prepare_more.py")
        # rain, water, street, machines and household noises, for training only
        # (prepare_ambience.py)
        self.ambience, self.ambience_noise = _training_noise(ambience and split == "train",
                                                             "ambience48k", "prepare_ambience.py")


def _training_noise(wanted, name, script):
    """(samples, [(offset, length)]) of a noise file used for training only; (None, []) when it
    is not wanted; missing when wanted is an error."""
    if not wanted:
        return None, []
    meta, audio = _load(name)
    if meta is None:
        raise FileNotFoundError(f"{name}.f32: run {script} first")
    return audio, [(it["offset"], it["length"]) for it in meta["items"]]


def _active_rms(x):
    n = x.size // 480
    if n == 0:
        return 0.0
    e = np.mean(x[: n * 480].reshape(n, 480) ** 2, axis=1)
    thr = e.max() * 1e-3
    act = e[e > thr]
    return float(np.sqrt(act.mean())) if act.size else 0.0


def _at_level(x, db):
    """x scaled so that its active RMS stands db dB from 1."""
    return x / (_active_rms(x) + 1e-9) * 10 ** (db / 20)


def _fit(x, n, rng):
    """Random crop or loop-pad x to n samples."""
    if x.size >= n:
        s = rng.integers(0, x.size - n + 1)
        return x[s:s + n].copy()
    reps = int(np.ceil(n / max(1, x.size)))
    y = np.tile(x, reps)
    s = rng.integers(0, y.size - n + 1)
    return y[s:s + n].copy()


def _head(x, n):
    """The first n samples of x, padded with silence."""
    return x[:n].copy() if x.size >= n else np.pad(x, (0, n - x.size))


def _speed(rng, x, n):
    """Speed (and with it pitch) changed by a factor of 0.8 .. 1.25, back to n samples."""
    up = int(rng.integers(16, 26))
    y = signal.resample_poly(x, up, 20).astype(np.float32)
    return _fit(y, n, rng)


def _envelope(rng, n, lo_db=-20, hi_db=6):
    """A slow random gain (passes, swells, fades): values at random knots 0.3 .. 2 s apart,
    interpolated in dB."""
    knots = [0]
    while knots[-1] < n:
        knots.append(knots[-1] + int(rng.uniform(0.3, 2.0) * SR))
    db = rng.uniform(lo_db, hi_db, len(knots))
    return (10 ** (np.interp(np.arange(n), knots, db) / 20)).astype(np.float32)


def _recolour(rng, x):
    """The noise as another source, room or distance would colour it: a spectral tilt of
    -4 .. +4 dB per octave about 1 kHz, one to three broad peaks or dips of up to 12 dB, and
    sometimes a high cut (distance, walls: 1.5 .. 10 kHz) or a low cut (small sources:
    150 .. 800 Hz)."""
    n = x.size
    f = np.maximum(np.fft.rfftfreq(n, 1 / SR), 20.0)
    lf = np.log2(f / 1000.0)
    db = rng.uniform(-4, 4) * lf
    for _ in range(rng.integers(1, 4)):
        c = rng.uniform(np.log2(100 / 1000), np.log2(12000 / 1000))
        width = rng.uniform(0.3, 1.5)  # octaves
        db += rng.uniform(-12, 12) * np.exp(-0.5 * ((lf - c) / width) ** 2)
    r = rng.random()
    if r < 0.2:
        db -= 12 * np.log2(np.maximum(f / rng.uniform(1500, 10000), 1.0))  # 12 dB per octave
    elif r < 0.35:
        db -= 12 * np.log2(np.maximum(rng.uniform(150, 800) / f, 1.0))
    y = np.fft.irfft(np.fft.rfft(x) * 10 ** (db / 20), n)
    return y.astype(np.float32)


class Mixer:
    def __init__(self, corpus, seconds=3.0, widen=False, snr_range=(-5.0, 30.0),
                 recolour=False, speech_speed=False, impulses=False, calls=False, drones=False):
        self.c = corpus
        # recolour: the main noise's spectrum reshaped at random (40 %), so that sources heard
        # through other rooms, distances and recorders are not new to the network
        self.recolour = recolour
        # speech_speed: 30 % of the speech played 0.9 .. 1.1 times as fast (pitch and formants
        # move with it), for voices the corpus does not have
        self.speech_speed = speech_speed
        # impulses: droplets and clatter (25 %), at a random level under the main noise or as
        # loud as it
        self.impulses = impulses
        # calls: harmonic sounds that are not speech (bird and animal calls, sirens, alarms,
        # beeps) in 20 % of the noises, so that a harmonic stack is not taken for a voice
        self.calls = calls
        # drones: steady harmonic combs of machines (pumps, motors, fans, engines; 60 .. 400 Hz
        # with up to a hundred harmonics) in 20 % of the noises, so that a comb that does not
        # move is not taken for a voice
        self.drones = drones
        self.snr_range = snr_range  # input SNR of mixtures, drawn uniformly (dB)
        self.n = int(round(seconds * SR / dsp.HOP_SIZE)) * dsp.HOP_SIZE
        # widen: more noise sources, speed changes, mixed noises, time-varying gains, speech-free
        # stretches, very quiet noise-only examples, speech level swings (the round-2 recipe)
        self.widen = widen

    # ---- speech -------------------------------------------------------------------------------
    def so762_speech(self, rng, n, speaker=None, with_target=False):
        """(speech, speaker), or (speech, speaker, target) with the same phrases from the cleaned
        copy as the target (the same draws from rng either way)."""
        c = self.c
        spk = speaker or c.speaker_ids[rng.integers(len(c.speaker_ids))]
        utts = c.speakers[spk]
        need = n // 3 + 1600
        parts = []
        tparts = []
        total = 0
        while total < need:
            off, ln = utts[rng.integers(len(utts))]
            u = np.asarray(c.speech[off:off + ln], dtype=np.float32)
            gap = np.zeros(int(rng.uniform(0.0, 0.4) * 16000), np.float32)
            parts += [u, gap]
            if with_target:
                tparts += [np.asarray(c.speech_t[off:off + ln], dtype=np.float32), gap]
            total += u.size + gap.size
        s = None
        out = []
        for p in [parts, tparts] if with_target else [parts]:
            x = np.concatenate(p)
            if s is None:
                s = rng.integers(0, max(1, x.size - need + 1))
            x = x[s:s + need]
            out.append(signal.resample_poly(x, 3, 1).astype(np.float32)[:n])
        return (out[0], spk, out[1]) if with_target else (out[0], spk)

    def fullband_speech(self, rng, n, with_target=False):
        """Speech, or (speech, target) with the same clips from the cleaned copy."""
        c = self.c
        g = c.fb_groups[rng.integers(len(c.fb_groups))]
        files = c.fb_speech[g]
        parts = []
        tparts = []
        total = 0
        while total < n + SR:
            off, ln = files[rng.integers(len(files))]
            u = np.asarray(c.fb[off:off + ln], dtype=np.float32)
            r = _active_rms(u) + 1e-9
            gap = np.zeros(int(rng.uniform(0.05, 0.5) * SR), np.float32)
            parts += [u / r, gap]
            if with_target:
                tparts += [np.asarray(c.fb_t[off:off + ln], dtype=np.float32) / r, gap]
            total += u.size + gap.size
        x = np.concatenate(parts)
        s = rng.integers(0, x.size - n + 1)
        if with_target:
            return x[s:s + n].copy(), np.concatenate(tparts)[s:s + n].copy()
        return x[s:s + n].copy()

    # ---- noise --------------------------------------------------------------------------------
    def real_noise(self, rng, n):
        c = self.c
        i = rng.choice(len(c.noises), p=c.noise_p)
        off, ln, _ = c.noises[i]
        if ln > n:
            s = rng.integers(0, ln - n + 1)
            return np.asarray(c.noise[off + s:off + s + n], dtype=np.float32)
        return _fit(np.asarray(c.noise[off:off + ln], dtype=np.float32), n, rng)

    def fb_noise(self, rng, n):
        c = self.c
        off, ln = c.fb_noise[rng.integers(len(c.fb_noise))]
        x = np.asarray(c.fb[off:off + ln], dtype=np.float32)
        if x.size < n:
            # Sound effects are short events: scatter copies over silence.
            y = np.zeros(n, np.float32)
            for _ in range(rng.integers(1, 4)):
                s = rng.integers(-x.size // 2, n)
                a, b = max(0, s), min(n, s + x.size)
                if b > a:
                    y[a:b] += x[a - s:b - s] * rng.uniform(0.3, 1.0)
            return y
        return _fit(x, n, rng)

    @staticmethod
    def coloured_noise(rng, n):
        w = rng.standard_normal(n).astype(np.float32)
        slope = rng.uniform(-2.0, 0.5)  # dB/oct-ish tilt: brown..white..slightly blue
        X = np.fft.rfft(w)
        f = np.maximum(np.fft.rfftfreq(n, 1 / SR), 20.0)
        X *= (f / 1000.0) ** (slope / 2)
        y = np.fft.irfft(X, n).astype(np.float32)
        return y

    @staticmethod
    def hum(rng, n):
        f0 = (50.0 if rng.random() < 0.5 else 60.0) * rng.uniform(0.995, 1.005)
        t = np.arange(n) / SR
        y = np.zeros(n)
        nh = rng.integers(3, 30)
        decay = rng.uniform(0.3, 1.0)
        for k in range(1, nh + 1):
            if f0 * k > SR / 2 - 100:
                break
            y += decay ** (k - 1) * rng.uniform(0.3, 1) * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 2 * np.pi))
        if rng.random() < 0.3:
            y = np.abs(y) - np.abs(y).mean()  # rectified buzz
        return y.astype(np.float32)

    @staticmethod
    def clicks(rng, n):
        y = np.zeros(n, np.float32)
        rate = rng.uniform(2, 12)
        t = 0.0
        while True:
            t += rng.exponential(1 / rate)
            s = int(t * SR)
            if s >= n:
                break
            ln = int(rng.uniform(0.002, 0.015) * SR)
            burst = rng.standard_normal(ln) * np.exp(-np.arange(ln) / (ln / rng.uniform(3, 8)))
            if rng.random() < 0.7:
                lo = rng.uniform(300, 3000)
                hi = min(lo * rng.uniform(2, 8), SR / 2 - 1000)
                sos = signal.butter(2, [lo, hi], btype="band", fs=SR, output="sos")
                burst = signal.sosfilt(sos, burst)
            e = min(n, s + ln)
            y[s:e] += (burst[: e - s] * rng.uniform(0.2, 1.0)).astype(np.float32)
        return y

    @staticmethod
    def droplets(rng, n):
        """Rain, drips and splashes: 20 .. 300 short decaying "plinks" a second (a sine gliding
        up from 1 .. 6 kHz, or a noise burst), their levels spread over 30 dB."""
        y = np.zeros(n, np.float32)
        rate = np.exp(rng.uniform(np.log(20), np.log(300)))
        count = rng.poisson(rate * n / SR)
        tone = rng.random() < 0.6
        for s in rng.integers(0, n, count):
            ln = int(rng.uniform(0.0005, 0.006) * SR)
            t = np.arange(ln) / SR
            env = np.exp(-t / (ln / SR / rng.uniform(2, 6)))
            if tone:
                f0 = rng.uniform(1000, 6000)
                burst = np.sin(2 * np.pi * f0 * t * (1 + rng.uniform(0, 1.5) * t / t[-1] / 2))
            else:
                burst = rng.standard_normal(ln)
            e = min(n, s + ln)
            y[s:e] += (burst[: e - s] * env[: e - s] * 10 ** (-rng.uniform(0, 30) / 20)).astype(np.float32)
        return y

    @staticmethod
    def clatter(rng, n):
        """Dishes, cutlery, tools: 0.5 .. 5 knocks a second, each a few inharmonic resonances
        (0.8 .. 10 kHz) ringing 20 .. 150 ms over a short click."""
        y = np.zeros(n, np.float32)
        count = rng.poisson(rng.uniform(0.5, 5) * n / SR)
        for s in rng.integers(0, n, count):
            ln = int(rng.uniform(0.02, 0.15) * SR)
            t = np.arange(ln) / SR
            burst = rng.standard_normal(ln) * np.exp(-t / 0.002)
            for _ in range(rng.integers(2, 6)):
                f = rng.uniform(800, 10000)
                burst += rng.uniform(0.2, 1) * np.sin(2 * np.pi * f * t + rng.uniform(0, 6.3)) * \
                    np.exp(-t / (ln / SR / rng.uniform(2, 5)))
            e = min(n, s + ln)
            y[s:e] += (burst[: e - s] * 10 ** (-rng.uniform(0, 20) / 20)).astype(np.float32)
        return y

    @staticmethod
    def calls_noise(rng, n):
        """Harmonic sounds that are not speech: chirps and whistles (1 .. 5 kHz, short fast
        glides, in trains), animal calls (200 .. 1200 Hz, many harmonics, glides and vibrato),
        sirens and alarms (a slow sweep or two tones, all through) or beeps (steady tones switched
        on and off)."""
        kind = rng.random()
        f0 = np.zeros(n)
        env = np.zeros(n)
        t = np.arange(n) / SR
        if kind < 0.65:  # separate calls with a contour of their own each
            chirp = kind < 0.3
            s = int(rng.uniform(0, 0.5) * SR)
            gap = rng.uniform(0.02, 0.3) if chirp else rng.uniform(0.1, 1.0)
            while s < n:
                ln = int((rng.uniform(0.03, 0.3) if chirp else rng.uniform(0.2, 1.5)) * SR)
                e = min(n, s + ln)
                u = np.linspace(0, 1, ln)[: e - s]
                lo, hi = (1000, 5000) if chirp else (200, 1200)
                a = np.exp(rng.uniform(np.log(lo), np.log(hi)))
                b = a * 2 ** rng.uniform(-1, 1)
                shape = rng.random()
                if shape < 0.4:
                    c = a + (b - a) * u
                elif shape < 0.7:  # up and down
                    c = a + (b - a) * np.sin(np.pi * u)
                else:
                    c = np.full_like(u, a)
                vib = rng.uniform(0, 0.05) * np.sin(2 * np.pi * rng.uniform(3, 12) * u * ln / SR)
                f0[s:e] = c * (1 + vib)
                att = max(1, int(rng.uniform(0.005, 0.05) * SR))
                env[s:e] = np.minimum(1, np.minimum(np.arange(e - s) + 1, (ln - np.arange(e - s))) / att)
                env[s:e] *= 10 ** (-rng.uniform(0, 12) / 20)
                s = e + int(rng.exponential(gap) * SR)
            harm = rng.integers(1, 5) if chirp else rng.integers(3, 16)
        elif kind < 0.85:  # siren or two-tone alarm
            a = rng.uniform(400, 2000)
            if rng.random() < 0.5:
                f0[:] = a * 2 ** (rng.uniform(0.2, 1) * 0.5 * (1 + np.sin(2 * np.pi * rng.uniform(0.1, 2) * t)))
            else:
                f0[:] = np.where((t * rng.uniform(0.5, 3)) % 1 < 0.5, a, a * rng.uniform(1.1, 1.5))
            env[:] = 1
            harm = rng.integers(1, 7)
        else:  # beeps
            f0[:] = rng.uniform(400, 4000)
            period = rng.uniform(0.15, 1.5)
            env[:] = (t % period) < period * rng.uniform(0.2, 0.7)
            env = signal.sosfilt(signal.butter(1, 200, fs=SR, output="sos"), env)
            harm = rng.integers(1, 4)
        phase = 2 * np.pi * np.cumsum(f0) / SR
        slope = rng.uniform(0.3, 0.9)
        y = np.zeros(n)
        for k in range(1, harm + 1):
            a = slope ** (k - 1) * rng.uniform(0.3, 1) * (f0 * k < SR / 2 - 2000)
            y += a * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
        return (y * env).astype(np.float32)

    @staticmethod
    def drone(rng, n):
        """A machine's steady harmonic comb: one or two fundamentals of 60 .. 400 Hz, each with
        its harmonics up to 1.5 .. 8 kHz under a fixed random envelope (a tilt and a spread of
        5 dB from harmonic to harmonic), the fundamental drifting by at most about 1 % over
        seconds and the level by a dB or two; unlike a voice it neither glides nor comes in
        syllables."""
        table_size = 8192
        t = np.arange(n) / SR
        y = np.zeros(n)
        for _ in range(1 if rng.random() < 0.7 else 2):
            f0 = np.exp(rng.uniform(np.log(60.0), np.log(400.0)))
            top = np.exp(rng.uniform(np.log(1500.0), np.log(8000.0)))
            drift = np.zeros(n)
            for _ in range(3):
                drift += rng.uniform(0, 0.004) * np.sin(2 * np.pi * rng.uniform(0.05, 0.5) * t
                                                        + rng.uniform(0, 2 * np.pi))
            f = f0 * (1 + drift)
            nh = int(min(top, SR / 2 - 1000) / (f.max() + 1e-9))
            if nh < 1:
                continue
            k = np.arange(1, nh + 1)
            amp = k ** (rng.uniform(-6.0, 2.0) / 6.02) * 10 ** (rng.normal(0, 5, nh) / 20)
            amp *= np.clip((top - k * f0) / (0.2 * top), 0, 1)  # roll off towards the top
            spec = np.zeros(table_size // 2 + 1, complex)
            spec[1:nh + 1] = amp * np.exp(1j * rng.uniform(0, 2 * np.pi, nh))
            table = np.fft.irfft(spec, table_size) * table_size
            phase = (np.cumsum(f) / SR + rng.random()) % 1.0 * table_size
            i = phase.astype(np.int64)
            frac = phase - i
            c = table[i % table_size] * (1 - frac) + table[(i + 1) % table_size] * frac
            wob = 10 ** (rng.uniform(0, 2) * np.sin(2 * np.pi * rng.uniform(0.1, 1) * t
                                                    + rng.uniform(0, 2 * np.pi)) / 20)
            y += c / (np.sqrt(np.mean(c ** 2)) + 1e-12) * wob * 10 ** (rng.uniform(-6, 0) / 20)
        return y.astype(np.float32)

    def babble(self, rng, n):
        y = np.zeros(n, np.float32)
        for _ in range(rng.integers(3, 7)):
            x, _ = self.so762_speech(rng, n)
            y += x / (_active_rms(x) + 1e-9) * rng.uniform(0.5, 1.0)
        return y

    @staticmethod
    def _piece(rng, store, items, n):
        """One of items ((offset, length) in store), cropped or looped to n samples."""
        off, ln = items[rng.integers(len(items))]
        return _fit(np.asarray(store[off:off + ln], dtype=np.float32), n, rng)

    def extra_noise(self, rng, n):
        return self._piece(rng, self.c.extra, self.c.extra_noise, n)

    def more_noise(self, rng, n):
        return self._piece(rng, self.c.more, self.c.more_noise, n)

    def ambience_noise(self, rng, n):
        return self._piece(rng, self.c.ambience, self.c.ambience_noise, n)

    def main_noise(self, rng, n):
        # drawn only when the corpus has them, so examples without them stay as they were
        if self.c.ambience_noise and rng.random() < 0.2:
            return self.ambience_noise(rng, n)
        if self.c.more_noise and rng.random() < 0.25:
            return self.more_noise(rng, n)
        if self.widen and rng.random() < 0.14 and self.c.extra_noise:
            return self.extra_noise(rng, n)
        r = rng.random()
        if r < 0.62:
            return self.real_noise(rng, n)
        if r < 0.72 and self.c.fb_noise:
            return self.fb_noise(rng, n)
        if r < 0.84:
            return self.coloured_noise(rng, n)
        if r < 0.92:
            return self.babble(rng, n)
        return self.clicks(rng, n)

    def make_noise(self, rng, n):
        x = self.main_noise(rng, n)
        if self.widen:
            if rng.random() < 0.3:
                x = _speed(rng, x, n)
            if rng.random() < 0.25:  # two noises of different kinds at once
                y = self.main_noise(rng, n)
                x = x / (_active_rms(x) + 1e-9) + _at_level(y, rng.uniform(-12, 6))
            if rng.random() < 0.3:
                x = x * _envelope(rng, n)
        # drawn only with the option, so examples without it stay as they were
        if self.recolour and rng.random() < 0.4:
            x = _recolour(rng, x)
        out = x / (_active_rms(x) + 1e-9)
        if self.impulses and rng.random() < 0.25:
            x = self.droplets(rng, n) if rng.random() < 0.5 else self.clatter(rng, n)
            out += _at_level(x, rng.uniform(-15, 0))
        if self.calls and rng.random() < 0.2:
            x = self.calls_noise(rng, n)
            out += _at_level(x, rng.uniform(-12, 3))
        if self.drones and rng.random() < 0.2:
            out += _at_level(self.drone(rng, n), rng.uniform(-10, 6))
        # Extra components at a random level under the main one.
        for p, fn in ((0.12, self.hum), (0.08, self.clicks), (0.15, self.coloured_noise),
                      (0.05, self.babble)):
            if rng.random() < p:
                x = fn(rng, n)
                out += _at_level(x, rng.uniform(-25, 0))
        return out.astype(np.float32)

    # ---- channel ------------------------------------------------------------------------------
    @staticmethod
    def rir(rng):
        rt60 = rng.uniform(0.1, 0.7)
        ln = int(min(rt60, 0.5) * SR)
        t = np.arange(ln) / SR
        h = rng.standard_normal(ln) * np.exp(-6.9 * t / rt60)
        sos = signal.butter(1, rng.uniform(2000, 12000), fs=SR, output="sos")
        h = signal.sosfilt(sos, h)
        d = int(rng.uniform(0.001, 0.005) * SR)
        h[:d] = 0
        h *= 10 ** (-rng.uniform(3, 15) / 20) / (np.sqrt(np.sum(h ** 2)) + 1e-9)
        h[0] = 1.0
        return h

    @staticmethod
    def mic_filter(rng):
        """A few peaking EQs (RBJ), random high-pass, sometimes a low-pass band limit."""
        sos = []
        for _ in range(rng.integers(0, 4)):
            f0 = np.exp(rng.uniform(np.log(150), np.log(12000)))
            g = rng.uniform(-8, 8)
            q = rng.uniform(0.5, 2.5)
            A = 10 ** (g / 40)
            w0 = 2 * np.pi * f0 / SR
            al = np.sin(w0) / (2 * q)
            b = np.array([1 + al * A, -2 * np.cos(w0), 1 - al * A])
            a = np.array([1 + al / A, -2 * np.cos(w0), 1 - al / A])
            sos.append(np.concatenate([b / a[0], a / a[0]]))
        if rng.random() < 0.5:
            sos += list(signal.butter(2, rng.uniform(30, 200), btype="high", fs=SR, output="sos"))
        band_limited = False
        if rng.random() < 0.15:
            sos += list(signal.butter(6, rng.uniform(3800, 16000), fs=SR, output="sos"))
            band_limited = True
        return (np.array(sos) if sos else None), band_limited

    # ---- example ------------------------------------------------------------------------------
    def mix(self, rng, snr_db=None, kind=None, fullband=None):
        """Returns (noisy, clean, hi_valid) waveforms of self.n samples; with the corpus's
        cleaned targets, clean is the cleaned copy of the speech in noisy."""
        n = self.n
        if kind is None:
            r = rng.random()
            p_noise = 0.13 if self.widen else 0.10
            kind = "clean" if r < 0.05 else ("noise" if r < p_noise else "mix")
        if fullband is None:
            fullband = bool(self.c.fb_groups) and rng.random() < 0.3
        # the speech as it goes into the mixture, and, with cleaned targets, the same phrases from
        # the cleaned copy: every later step applies to each alike
        ct = self.c.speech_t is not None
        if kind == "noise":
            speech = [np.zeros(n, np.float32)]
            hi_valid = 1.0
        else:
            if fullband:
                speech = list(self.fullband_speech(rng, n, with_target=True)) if ct else \
                    [self.fullband_speech(rng, n)]
                hi_valid = 1.0
            else:
                speech = self.so762_speech(rng, n, with_target=ct)
                speech = [speech[0], speech[2]] if ct else [speech[0]]
                hi_valid = 0.0
            if self.speech_speed and rng.random() < 0.3:
                up = int(rng.integers(18, 23))
                speech = [_head(signal.resample_poly(x, up, 20).astype(np.float32), n)
                          for x in speech]
            r = _active_rms(speech[0]) + 1e-9
            speech = [x / r for x in speech]
            if self.widen and rng.random() < 0.3:  # louder and quieter phrases
                env = _envelope(rng, n, lo_db=-12, hi_db=6)
                speech = [x * env for x in speech]
            if self.widen and rng.random() < 0.2:  # a speech-free stretch (noise only there)
                ln = int(rng.uniform(0.5, 1.5) * SR)
                s0 = rng.integers(0, max(1, n - ln))
                fade = np.linspace(1, 0, ln) ** 8 if rng.random() < 0.5 else 0
                for x in speech:
                    x[s0:s0 + ln] *= fade
            if rng.random() < 0.25:
                h = self.rir(rng)
                speech = [signal.fftconvolve(x, h)[:n].astype(np.float32) for x in speech]
        noise = self.make_noise(rng, n) if kind != "clean" else np.zeros(n, np.float32)
        if kind == "mix":
            if snr_db is None:
                snr_db = rng.uniform(*self.snr_range)
            noise = _at_level(noise, -snr_db)
        sos, limited = self.mic_filter(rng)
        if sos is not None:
            speech = [signal.sosfilt(sos, x).astype(np.float32) for x in speech]
            noise = signal.sosfilt(sos, noise).astype(np.float32)
        if limited:
            hi_valid = 1.0
        noisy = speech[0] + noise
        level = rng.uniform(-45, -3)
        if self.widen and kind == "noise":
            level = rng.uniform(-60, -10)  # quiet rooms too: they must still come out lower
        g = 10 ** (level / 20) / (_active_rms(noisy) + 1e-9)
        peak = np.abs(noisy).max() * g
        if peak > 0.99:
            g *= 0.99 / peak
        return (noisy * g).astype(np.float32), (speech[-1] * g).astype(np.float32), hi_valid

    def example(self, rng, **kw):
        noisy, clean, hi_valid = self.mix(rng, **kw)
        return make_arrays(noisy, clean, hi_valid)


def make_arrays(noisy, clean, hi_valid):
    spec, ferb, fcplx = dsp.features(noisy)
    cspec = dsp.stft(clean)
    nspec = spec - cspec
    es = np.sum(np.abs(cspec) ** 2, axis=-1)
    en = np.sum(np.abs(nspec) ** 2, axis=-1)
    lsnr = 10 * np.log10((es + 1e-12) / (en + 1e-12))
    lsnr = np.clip(lsnr, *LSNR_RANGE).astype(np.float32)

    def ri(z):
        return np.stack([z.real, z.imag], axis=-1).astype(np.float32)

    return dict(noisy_spec=ri(spec), clean_spec=ri(cspec), feat_erb=ferb.astype(np.float32),
                feat_spec=ri(fcplx), lsnr=lsnr, hi_valid=np.float32(hi_valid))
