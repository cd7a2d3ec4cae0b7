"""Objective measures for the suppressor's evaluation (numpy/scipy only).

All functions take time-aligned float arrays at 48 kHz of equal length.
  si_sdr        scale-invariant signal-to-distortion ratio, dB
  seg_snr       segmental SNR over 20 ms frames with speech, each clamped to -10..35 dB
  estoi         extended short-time objective intelligibility (Jensen & Taal, 2016): 10 kHz,
                silent frames removed, one-third-octave envelopes over 384 ms segments, rows then
                columns normalised, mean inner product
  pause_atten   how much quieter the output is than the noisy input where the clean speech is
                silent (frames 50 dB below the clean's loudest frame), dB
  lsd_hi        log-spectral distance above 8 kHz on frames with speech, dB
"""
import numpy as np
from scipy import signal

SR = 48000


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-20)
    t = a * ref
    return float(10 * np.log10((np.sum(t ** 2) + 1e-20) / (np.sum((est - t) ** 2) + 1e-20)))


def _frames(x, n, hop):
    k = 1 + max(0, (x.size - n) // hop)
    idx = np.arange(k)[:, None] * hop + np.arange(n)[None, :]
    return x[idx]


def seg_snr(est, ref, frame=960):
    fr = _frames(ref, frame, frame)
    fe = _frames(est, frame, frame)
    er = np.sum(fr ** 2, axis=1)
    active = er > er.max() * 10 ** (-40 / 10)
    snr = 10 * np.log10((er + 1e-20) / (np.sum((fr - fe) ** 2, axis=1) + 1e-20))
    return float(np.mean(np.clip(snr[active], -10, 35)))


def _third_octave(fs=10000, nfft=512, num_bands=15, min_freq=150):
    f = np.linspace(0, fs, nfft + 1)[: nfft // 2 + 1]
    k = np.arange(num_bands)
    cf = min_freq * 2.0 ** (k / 3)
    lo = cf * 2.0 ** (-1 / 6)
    hi = cf * 2.0 ** (1 / 6)
    m = np.zeros((num_bands, f.size))
    for b in range(num_bands):
        il = np.argmin((f - lo[b]) ** 2)
        ih = np.argmin((f - hi[b]) ** 2)
        m[b, il:ih] = 1
    return m


def _remove_silent(x, y, n=256, dyn=40):
    w = np.hanning(n + 2)[1:-1]
    hop = n // 2
    fx = _frames(x, n, hop) * w
    fy = _frames(y, n, hop) * w
    e = 20 * np.log10(np.linalg.norm(fx, axis=1) + 1e-20)
    keep = e > e.max() - dyn
    fx, fy = fx[keep], fy[keep]
    k = fx.shape[0]
    out_len = (k - 1) * hop + n if k else 0
    xs = np.zeros(out_len)
    ys = np.zeros(out_len)
    for i in range(k):
        xs[i * hop:i * hop + n] += fx[i]
        ys[i * hop:i * hop + n] += fy[i]
    return xs, ys


def estoi(est, ref, fs=SR):
    x = signal.resample_poly(ref.astype(np.float64), 5, 24) if fs == SR else ref
    y = signal.resample_poly(est.astype(np.float64), 5, 24) if fs == SR else est
    x, y = _remove_silent(x, y)
    n_seg = 30
    w = np.hanning(258)[1:-1]
    fx = _frames(x, 256, 128) * w
    fy = _frames(y, 256, 128) * w
    if fx.shape[0] < n_seg:
        return float("nan")
    X = np.abs(np.fft.rfft(fx, 512, axis=1)) ** 2
    Y = np.abs(np.fft.rfft(fy, 512, axis=1)) ** 2
    ob = _third_octave()
    Xb = np.sqrt(X @ ob.T).T  # [bands, frames]
    Yb = np.sqrt(Y @ ob.T).T
    ds = []
    for m in range(n_seg, Xb.shape[1] + 1):
        xs = Xb[:, m - n_seg:m]
        ys = Yb[:, m - n_seg:m]

        def norm_rows(a):
            a = a - a.mean(axis=1, keepdims=True)
            return a / (np.linalg.norm(a, axis=1, keepdims=True) + 1e-12)

        def norm_cols(a):
            a = a - a.mean(axis=0, keepdims=True)
            return a / (np.linalg.norm(a, axis=0, keepdims=True) + 1e-12)

        xn = norm_cols(norm_rows(xs))
        yn = norm_cols(norm_rows(ys))
        ds.append(np.sum(xn * yn) / n_seg)
    return float(np.mean(ds))


def pause_atten(est, noisy, ref, frame=960):
    fr = _frames(ref, frame, frame)
    er = np.sum(fr ** 2, axis=1)
    pause = er < er.max() * 10 ** (-50 / 10)
    if pause.sum() < 5:
        return float("nan")
    en = np.sum(_frames(noisy, frame, frame)[pause] ** 2)
    ee = np.sum(_frames(est, frame, frame)[pause] ** 2)
    return float(10 * np.log10((en + 1e-20) / (ee + 1e-20)))


def lsd_hi(est, ref, lo_hz=8000, nfft=2048):
    w = np.hanning(nfft)
    fr = _frames(ref, nfft, nfft // 4) * w
    fe = _frames(est, nfft, nfft // 4) * w
    er = np.sum(fr ** 2, axis=1)
    active = er > er.max() * 10 ** (-30 / 10)
    R = np.abs(np.fft.rfft(fr[active], axis=1)) ** 2
    E = np.abs(np.fft.rfft(fe[active], axis=1)) ** 2
    k0 = int(lo_hz * nfft / SR)
    d = 10 * np.log10(R[:, k0:] + 1e-10) - 10 * np.log10(E[:, k0:] + 1e-10)
    return float(np.mean(np.sqrt(np.mean(d ** 2, axis=1))))


def level_change(est, noisy):
    return float(10 * np.log10((np.sum(noisy ** 2) + 1e-20) / (np.sum(est ** 2) + 1e-20)))
