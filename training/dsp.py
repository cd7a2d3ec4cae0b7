"""Spectral front end of the suppressor, in numpy (no torch), batch form.

This mirrors the streaming C++ front end hop for hop:
  * frame t covers the previous hop and hop t of the input (the analysis overlap starts as zeros),
    windowed by the power-complementary sine-of-sine-squared window and scaled by
    window_norm = 2 * hop / fft_size**2 after an unscaled real FFT;
  * band energies: mean |X|^2 per ERB band, 10*log10(. + 1e-10), running mean
    s = alpha*s + (1-alpha)*e from a -60..-90 dB ramp, feature = (e - s) / 40;
  * low-bin complex features: running mean of |X| from a 0.001..0.0001 ramp, X / sqrt(s).
The recursions run in float32 exactly as the C++ code does, so the parity check can be tight.
"""
import math

import numpy as np

SR = 48000
FFT_SIZE = 960
HOP_SIZE = 480
NB_ERB = 32
NB_DF = 96
MIN_NB_ERB_FREQS = 2
DF_ORDER = 5
LOOKAHEAD = 2
NORM_TAU = 1.0


def calc_norm_alpha(sr=SR, hop_size=HOP_SIZE, tau=NORM_TAU):
    a = np.float32(math.exp(-(np.float32(hop_size) / np.float32(sr)) / np.float32(tau)))
    p = 3
    while True:
        scale = np.float32(10 ** p)
        v = float(a * scale)
        r = np.float32(math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)) / scale
        if r < 1:
            return np.float32(r)
        p += 1


NORM_ALPHA = calc_norm_alpha()


def window(fft_size=FFT_SIZE):
    half = fft_size // 2
    i = np.arange(fft_size, dtype=np.float64)
    return np.sin(0.5 * np.pi * np.sin((i + 0.5) * (0.5 * np.pi) / half) ** 2).astype(np.float32)


def window_norm(fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    return np.float32(1.0 / (fft_size ** 2 / (2 * hop_size)))


def erb_fb(sr=SR, fft_size=FFT_SIZE, nb_bands=NB_ERB, min_nb_freqs=MIN_NB_ERB_FREQS):
    nyq = float(sr // 2)
    bin_width = sr / fft_size
    top = 9.265 * math.log(1 + nyq / 228.84552)
    step = top / nb_bands
    widths = []
    prev = 0
    over = 0
    for i in range(1, nb_bands + 1):
        f = 228.84552 * (math.exp(i * step / 9.265) - 1)
        e = f / bin_width
        edge = max(0, int(math.floor(abs(e) + 0.5) * (1 if e >= 0 else -1)))
        n = edge - prev - over
        widths.append(max(n, min_nb_freqs))
        over = min_nb_freqs - n if n < min_nb_freqs else 0
        prev = edge
    widths[-1] += 1
    excess = sum(widths) - (fft_size // 2 + 1)
    widths[-1] -= excess
    return widths


ERB_WIDTHS = erb_fb()


def erb_matrix(widths=None):
    """[n_freqs, nb_erb] matrix averaging |X|^2 over each band (weights 1/width)."""
    widths = ERB_WIDTHS if widths is None else widths
    n = sum(widths)
    m = np.zeros((n, len(widths)), dtype=np.float32)
    start = 0
    for b, w in enumerate(widths):
        m[start:start + w, b] = np.float32(1.0) / np.float32(w)
        start += w
    return m


def erb_expand(widths=None):
    """[nb_erb, n_freqs] 0/1 matrix spreading band gains onto their bins."""
    widths = ERB_WIDTHS if widths is None else widths
    n = sum(widths)
    m = np.zeros((len(widths), n), dtype=np.float32)
    start = 0
    for b, w in enumerate(widths):
        m[b, start:start + w] = 1
        start += w
    return m


def mean_norm_init(n=NB_ERB):
    i = np.arange(n, dtype=np.float32)
    return (np.float32(-60) - i * (np.float32(30) / np.float32(n - 1))).astype(np.float32)


def unit_norm_init(n=NB_DF):
    i = np.arange(n, dtype=np.float32)
    return (np.float32(0.001) - i * (np.float32(0.0009) / np.float32(n - 1))).astype(np.float32)


def stft(x, fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    """x: [..., L] float32 with L a multiple of hop_size. Returns complex64 [..., T, n_freqs],
    T = L / hop_size, frame t = window * [hop t-1, hop t] (zeros before the start)."""
    x = np.asarray(x, dtype=np.float32)
    T = x.shape[-1] // hop_size
    pad = np.zeros(x.shape[:-1] + (fft_size - hop_size,), dtype=np.float32)
    xp = np.concatenate([pad, x[..., :T * hop_size]], axis=-1)
    idx = np.arange(T)[:, None] * hop_size + np.arange(fft_size)[None, :]
    frames = xp[..., idx] * window(fft_size)
    spec = np.fft.rfft(frames, axis=-1) * window_norm(fft_size, hop_size)
    return spec.astype(np.complex64)


def istft(spec, fft_size=FFT_SIZE, hop_size=HOP_SIZE):
    """Overlap-add synthesis as the product does it; output hop t is frame t's first half plus
    frame t-1's second half, so the output lags the analysed input by fft_size - hop_size."""
    spec = np.array(spec, dtype=np.complex64)
    spec[..., 0] = spec[..., 0].real
    spec[..., -1] = spec[..., -1].real
    frames = np.fft.irfft(spec, n=fft_size, axis=-1).astype(np.float32) * np.float32(fft_size)
    frames = frames * window(fft_size)
    T = frames.shape[-2]
    out = np.zeros(frames.shape[:-2] + (T * hop_size,), dtype=np.float32)
    out.reshape(frames.shape[:-2] + (T, hop_size))[...] = frames[..., :hop_size]
    out[..., hop_size:] += frames[..., :-1, hop_size:].reshape(frames.shape[:-2] + (-1,))
    return out


def _running_mean(values, init, alpha):
    """s_t = s_{t-1}*alpha + (1-alpha)*v_t in float32, values [..., T, N]; returns s [..., T, N]."""
    alpha = np.float32(alpha)
    beta = np.float32(1) - alpha
    s = np.broadcast_to(init, values.shape[:-2] + init.shape).astype(np.float32).copy()
    out = np.empty_like(values, dtype=np.float32)
    for t in range(values.shape[-2]):
        s = s * alpha + beta * values[..., t, :]
        out[..., t, :] = s
    return out


def feat_erb(spec, alpha=NORM_ALPHA, widths=None):
    """spec complex [..., T, F] -> float32 [..., T, nb_erb]."""
    widths = ERB_WIDTHS if widths is None else widths
    re = spec.real.astype(np.float32)
    im = spec.imag.astype(np.float32)
    power = re * re + im * im
    e = power @ erb_matrix(widths)
    e = (np.float32(10) * np.log10(e + np.float32(1e-10))).astype(np.float32)
    s = _running_mean(e, mean_norm_init(len(widths)), alpha)
    return ((e - s) / np.float32(40)).astype(np.float32)


def feat_cplx(spec, alpha=NORM_ALPHA, nb_df=NB_DF):
    """spec complex [..., T, F] -> complex64 [..., T, nb_df]."""
    x = spec[..., :nb_df].astype(np.complex64)
    mag = np.hypot(x.real, x.imag).astype(np.float32)
    s = _running_mean(mag, unit_norm_init(nb_df), alpha)
    return (x / np.sqrt(s)).astype(np.complex64)


def features(x, alpha=NORM_ALPHA):
    """Noisy waveform [..., L] -> (spec [..., T, 481] complex64, erb [..., T, 32] float32,
    cplx [..., T, 96] complex64)."""
    spec = stft(x)
    return spec, feat_erb(spec, alpha), feat_cplx(spec, alpha)
