#!/usr/bin/python3
"""Train the suppressor from scratch, or continue from a checkpoint.

    OPENBLAS_NUM_THREADS=1 OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 training/train.py \
        [--resume training/work/ckpt_last.pt] [--threads 4] [--steps N]

Examples are mixed on the fly (data.py); example i of the run is drawn from a generator seeded
with (seed, i), so a run is reproducible whatever the number of loader workers.  Call t's outputs
enhance frame t - 2 (two hops of lookahead outside the networks): the ERB mask scales frame t - 2,
the deep filter combines frames t - 4 .. t of the lowest bins, and "lsnr" is supervised with the
true local SNR of frame t - 2.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import data  # noqa: E402
import dsp  # noqa: E402
import model as model_lib  # noqa: E402
from eval import metrics  # noqa: E402

WORK = os.path.join(HERE, "work")
HI_BIN = 161  # first bin above 8 kHz
LA = dsp.LOOKAHEAD


class MixSet(torch.utils.data.Dataset):
    """Example i of the run, mixed by data.Mixer with the options mixer_kw (widen, snr_range,
    recolour, ...), from a corpus with or without the cleaned targets and the extra noise."""

    def __init__(self, split, seed, seconds, length=10 ** 9, clean_targets=False, more_noise=False,
                 ambience=False, **mixer_kw):
        self.split, self.seed, self.seconds, self.length = split, seed, seconds, length
        self.clean_targets, self.more_noise, self.mixer_kw = clean_targets, more_noise, mixer_kw
        self.ambience = ambience
        self.mixer = None

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if self.mixer is None:
            self.mixer = data.Mixer(data.Corpus(self.split, self.clean_targets, self.more_noise,
                                                self.ambience),
                                    self.seconds, **self.mixer_kw)
        rng = np.random.default_rng([self.seed, i])
        ex = self.mixer.example(rng)
        return {k: torch.from_numpy(np.asarray(v)) for k, v in ex.items()}


def val_examples(seed=777, per_snr=6, seconds=4.0):
    """Fixed validation batch: held-out speakers and noise recordings at -5..20 dB, plus a few
    clean-only and noise-only examples."""
    mixer = data.Mixer(data.Corpus("val"), seconds)
    out = []
    k = 0
    for snr in (-5, 0, 5, 10, 15, 20):
        for _ in range(per_snr):
            rng = np.random.default_rng([seed, k])
            k += 1
            out.append(mixer.example(rng, snr_db=snr, kind="mix"))
    for kind in ("clean", "noise"):
        for _ in range(3):
            rng = np.random.default_rng([seed, k])
            k += 1
            out.append(mixer.example(rng, kind=kind))
    return torch.utils.data.default_collate(
        [{kk: torch.from_numpy(np.asarray(v)) for kk, v in e.items()} for e in out])


def delay(x, frames):
    """Shift [B, T, ...] right by `frames` along T (zeros enter)."""
    pad = [0, 0] * (x.dim() - 2) + [frames, 0]
    return F.pad(x, pad)[:, : x.shape[1]]


def enhance(noisy, m, coefs, expand, nb_df=dsp.NB_DF, order=dsp.DF_ORDER):
    """noisy [B,T,F,2]; m [B,1,T,nb_erb]; coefs [B,T,nb_df,2*order] -> enhanced [B,T,F,2],
    exactly as the per-hop enhancement assembles frame t - LA at call t."""
    B, T, Fq, _ = noisy.shape
    target = delay(noisy, LA)
    gains = torch.matmul(m[:, 0], expand)  # [B,T,F]
    hi = target[:, :, nb_df:] * gains[:, :, nb_df:, None]
    xp = F.pad(noisy[:, :, :nb_df], (0, 0, 0, 0, order - 1, 0))
    c = coefs.reshape(B, T, nb_df, order, 2)
    re = 0.0
    im = 0.0
    for i in range(order):
        fr = xp[:, i:i + T]
        re = re + fr[..., 0] * c[..., i, 0] - fr[..., 1] * c[..., i, 1]
        im = im + fr[..., 0] * c[..., i, 1] + fr[..., 1] * c[..., i, 0]
    lo = torch.stack([re, im], dim=-1)
    return torch.cat([lo, hi], dim=2)


def magnitude(x):
    """[..., 2] real/imaginary -> magnitude |x| (never quite zero)."""
    return torch.sqrt(x.pow(2).sum(-1) + 1e-12)


def compressed(x, c=0.3):
    """[..., 2] real/imaginary -> compressed magnitude |x|^c."""
    return magnitude(x).pow(c)


def spectral_loss(y, s, w, c=0.3):
    """Compressed magnitude + compressed complex loss; w [B,1,F] bin weights."""
    my = magnitude(y)
    ms = magnitude(s)
    cy = my.pow(c)
    cs = ms.pow(c)
    denom = w.sum() * y.shape[1] + 1e-9
    l_mag = ((cy - cs).pow(2) * w).sum() / denom
    yc = y * (cy / my)[..., None]
    sc = s * (cs / ms)[..., None]
    l_cplx = ((yc - sc).pow(2).sum(-1) * w).sum() / denom
    return l_mag, l_cplx


_WINDOW = torch.from_numpy(dsp.window())


def synth(y, w):
    """Overlap-add synthesis of [B,T,F,2] spectra weighted by bins w [B,1,F] -> [B, T*hop]."""
    Y = torch.complex(y[..., 0], y[..., 1]) * w
    frames = torch.fft.irfft(Y, n=dsp.FFT_SIZE, dim=-1) * dsp.FFT_SIZE * _WINDOW
    h = dsp.HOP_SIZE
    out = frames[:, :, :h] + F.pad(frames[:, :-1, h:], (0, 0, 1, 0))
    return out.reshape(y.shape[0], -1)


def neg_si_sdr(y, s, w):
    """Mean negative SI-SDR (dB) of the examples that hold speech, on the bins w marks valid."""
    yt = synth(y, w)
    st = synth(s, w)
    es = st.pow(2).sum(-1)
    has = es > 1e-10
    if not bool(has.any()):
        return y.sum() * 0
    yt, st, es = yt[has], st[has], es[has]
    a = (yt * st).sum(-1, keepdim=True) / es[:, None]
    t = a * st
    v = 10 * torch.log10(t.pow(2).sum(-1) + 1e-12) - 10 * torch.log10((yt - t).pow(2).sum(-1) + 1e-12)
    return -v.mean()


def gate(y, noisy, lsnr, soft):
    """The product's gating of the assembled frame: below GATE_MIN silenced, above GATE_MAX the
    noisy target frame passes untouched. Training uses a soft gate (one logistic unit per dB) so
    the spectral loss also teaches "lsnr" where to gate."""
    target = delay(noisy, LA)
    if soft:
        lo = torch.sigmoid(lsnr - model_lib.GATE_MIN)[..., None]
        hi = torch.sigmoid(lsnr - model_lib.GATE_MAX)[..., None]
    else:
        lo = (lsnr >= model_lib.GATE_MIN).to(y.dtype)[..., None]
        hi = (lsnr > model_lib.GATE_MAX).to(y.dtype)[..., None]
    return hi * target + (1 - hi) * lo * y


def speech_frames(clean):
    """[B,T] bool: frames holding audible speech (within 40 dB of the example's loudest frame;
    never in noise-only examples)."""
    es = clean.pow(2).sum((-1, -2))
    peak = es.max(dim=1, keepdim=True).values
    return (es > peak * 1e-4) & (peak > 1e-12)


def audible(speech_power, noise_power, db):
    """Where the speech is at most `db` dB under the mixture's noise (heard in the mixture)."""
    return speech_power > noise_power * 10 ** (db / 10)


def mr_loss(y, s, w, over, c=0.3, sizes=(256, 512, 2048), noise=None, audible_db=None,
            buried=0.0):
    """Compressed-magnitude loss of the synthesised waveforms at several STFT resolutions; removed
    speech (output below the target) costs 1 + `over` times as much as remaining noise (with
    `audible_db`, only in the bins where the speech is no more than that many dB under the
    mixture's noise `noise`; in the other bins output above the target costs 1 + `buried`)."""
    yt = synth(y, w)
    st = synth(s, w)
    nt = synth(noise, w) if audible_db is not None else None
    total = 0.0
    for n in sizes:
        win = torch.hann_window(n)
        Y = torch.stft(yt, n, n // 4, window=win, return_complex=True).abs().clamp_min(1e-6).pow(c)
        Sc = torch.stft(st, n, n // 4, window=win, return_complex=True).abs()
        S = Sc.clamp_min(1e-6).pow(c)
        d = Y - S
        under = d < 0
        removed = under
        if nt is not None:
            Nc = torch.stft(nt, n, n // 4, window=win, return_complex=True).abs()
            heard = audible(Sc.pow(2), Nc.pow(2), audible_db)
            removed = under & heard
        weight = 1 + over * removed
        if nt is not None and buried:
            weight = weight + buried * (~under & ~heard)
        total = total + (d.pow(2) * weight).mean()
    return total / len(sizes)


# one-third-octave bands 150 Hz ... 4 kHz over a 2048-point spectrum at 48 kHz, as the
# intelligibility measure has them
_BANDS = torch.from_numpy(metrics._third_octave(48000, 2048).astype(np.float32))


def intelligibility_loss(y, s, w, n_seg=30):
    """1 - an intelligibility score of the synthesised output against the target: one-third-octave
    envelopes in 25.6 ms frames, correlated over 384 ms segments after normalising each band's
    envelope and then each frame's spectrum (so only the envelopes' shapes count, not a band's
    level). Segments where the target is mostly silent (40 dB under its loudest frame) and
    examples without speech are left out."""
    yt = synth(y, w)
    st = synth(s, w)
    win = torch.hann_window(1228)

    def bands(x):
        X = torch.stft(x, 2048, 614, win_length=1228, window=win, center=False,
                       return_complex=True).abs().pow(2)
        return X, torch.sqrt(torch.einsum("kf,bft->bkt", _BANDS, X) + 1e-10)

    S, Sb = bands(st)
    _, Yb = bands(yt)
    if Sb.shape[-1] < n_seg:
        return y.sum() * 0
    Ss = Sb.unfold(-1, n_seg, 1)  # [B, bands, segments, n_seg]
    Ys = Yb.unfold(-1, n_seg, 1)

    def normalise(a, dim):
        a = a - a.mean(dim, keepdim=True)
        return a / (a.norm(dim=dim, keepdim=True) + 1e-8)

    d = (normalise(normalise(Ss, -1), 1) * normalise(normalise(Ys, -1), 1)).sum((1, 3)) / n_seg
    fe = S.sum(1)
    peak = fe.amax(-1, keepdim=True)
    active = ((fe > peak * 1e-4) & (peak > 1e-12)).to(y.dtype)
    keep = (active.unfold(-1, n_seg, 1).mean(-1) > 0.5).to(y.dtype)  # [B, segments]
    if float(keep.sum()) == 0:
        return y.sum() * 0
    return 1 - (d * keep).sum() / keep.sum()


class Recipe:
    """The round-2 objective (all zero: the loss the shipped model was trained with)."""
    lsnr_floor = None  # local-SNR target in frames with speech is at least this (dB)
    lsnr_under = 0.0  # extra weight when the estimate is under the target in frames with speech
    lsnr_hold = 0  # frames after speech in which the local-SNR target stays above the gate
    over = 0.0  # extra weight of removed speech (compressed magnitude below the target's)
    over_audible = None  # ... only where the speech is at most this many dB under the noise
    buried = 0.0  # extra weight of output above the target where the speech lies deeper than that
    pause = 0.0  # weight of the output's compressed magnitude in frames without speech
    residual = 0.0  # weight of the compressed magnitude of the noise let through in speech frames
    residual_bins = None  # ... counted in the bins below this one only (None: all bins)
    sharpen = 0.0  # weight of the pull of the deep filter's low gains towards a power of themselves
    sharpen_below = 0.3  # ... in the bins whose gain is under this
    sharpen_power = 1.3  # ... the power
    teacher = None  # a fixed network whose output so treated is the target instead of the own
    mr = 0.0  # weight of the multi-resolution term
    intel = 0.0  # weight of the intelligibility term


def forward(net, batch, expand, gated, soft):
    """The network's outputs for a batch and the enhanced spectrum they make of its noisy one."""
    noisy = batch["noisy_spec"]
    m, coefs, lsnr = net(batch["feat_erb"][:, None], batch["feat_spec"].permute(0, 3, 1, 2))
    y = enhance(noisy, m, coefs, expand)
    if gated:
        y = gate(y, noisy, lsnr, soft=soft)
    return y, m, coefs, lsnr


def losses(net, batch, expand, gated=False, recipe=Recipe):
    noisy = batch["noisy_spec"]
    clean = batch["clean_spec"]
    soft = torch.is_grad_enabled()
    y, m, coefs, lsnr = forward(net, batch, expand, gated, soft)
    s = delay(clean, LA)
    Fq = noisy.shape[2]
    w = torch.ones(noisy.shape[0], 1, Fq)
    w[:, :, HI_BIN:] = batch["hi_valid"][:, None, None]
    l_mag, l_cplx = spectral_loss(y, s, w)
    l_time = neg_si_sdr(y, s, w)
    target_lsnr = delay(batch["lsnr"][..., None], LA)
    sp = speech_frames(s)[..., None]
    if recipe.lsnr_floor is not None:
        # the -15 dB gate silences a frame whole: the estimate must stay above it wherever
        # there is speech at all, however much noise there is
        target_lsnr = torch.where(sp, target_lsnr.clamp_min(recipe.lsnr_floor), target_lsnr)
    kept = sp
    if recipe.lsnr_hold:
        # a pause between words that the gate silences whole leaves the background switching
        # off and on around every word, which quality scores punish more than a steady low
        # residual: for a while after any speech the estimate stays above the gate, and the mask
        # does the suppressing; longer stretches without speech are still gated
        n = recipe.lsnr_hold
        spf = sp[..., 0].to(y.dtype)[:, None]  # [B,1,T]
        recent = F.max_pool1d(F.pad(spf, (n - 1, 0)), n, stride=1)[:, 0, :, None] > 0
        held = recent & ~sp
        target_lsnr = torch.where(held, target_lsnr.clamp_min(model_lib.GATE_MIN + 5), target_lsnr)
        kept = sp | held
    err = (lsnr - target_lsnr) / (model_lib.LSNR_MAX - model_lib.LSNR_MIN)
    wl = 1 + recipe.lsnr_under * (kept & (err < 0))
    l_lsnr = (err.pow(2) * wl).mean()
    extra = y.sum() * 0
    denom = w.sum() * y.shape[1] + 1e-9
    # the mixture's noise, aligned with the target, for the audibility of removed speech
    noise_t = delay(noisy - clean, LA) if recipe.over_audible is not None else None
    if recipe.over or recipe.pause:
        cy = compressed(y)
        cs = compressed(s)
        under = (cs - cy).clamp_min(0).pow(2)
        if recipe.over_audible is not None:
            # speech buried deeper than that under the noise is not heard in the mixture: taking
            # it away with the noise costs no more than leaving the noise
            heard = audible(s.pow(2).sum(-1), noise_t.pow(2).sum(-1), recipe.over_audible)
            under = under * heard
            if recipe.buried:
                # there the output can only be noise: what is left of it costs more
                above = (cy - cs).clamp_min(0).pow(2) * ~heard
                extra = extra + recipe.buried * (above * w).sum() / denom
        extra = extra + recipe.over * (under * w).sum() / denom
        quiet = (~sp).to(y.dtype)  # [B,T,1]
        extra = extra + recipe.pause * (cy.pow(2) * w * quiet).sum() / denom
    if recipe.residual:
        # the enhancement is linear in the noisy spectrum for given gains and filter, so the
        # noise part of the mixture through the same gains, filter and gate is exactly what the
        # output keeps of the noise; under loud noise it is what is heard inside the words
        nz = noisy - clean
        yn = enhance(nz, m, coefs, expand)
        if gated:
            yn = gate(yn, nz, lsnr, soft=soft)
        k = recipe.residual_bins  # None: all bins
        cn = compressed(yn)[..., :k]
        extra = extra + recipe.residual * (cn.pow(2) * w[..., :k] * sp.to(y.dtype)).sum() / denom
    if recipe.sharpen:
        # a bin the network lowers by more than 10 dB it takes for noise; quality scores prefer
        # it lower still (lowered after the network, at no cost in SI-SDR): the output there is
        # pulled towards the noisy bin times the gain raised to a power, a target that moves with
        # the gain (with a teacher, the teacher's output so treated, which stays where it is)
        k = dsp.NB_DF
        my = magnitude(y[:, :, :k])
        mz = magnitude(delay(noisy, LA)[:, :, :k])
        base = my.detach()
        if recipe.teacher is not None:
            with torch.no_grad():
                yt = forward(recipe.teacher, batch, expand, gated, soft)[0]
                base = magnitude(yt[:, :, :k])
        g = (base / mz).clamp(max=1.0)
        low = (g < recipe.sharpen_below).to(y.dtype)
        goal = (base * g.pow(recipe.sharpen_power - 1)).pow(0.3)
        pull = (my.pow(0.3) - goal).pow(2) * low * w[..., :k]
        extra = extra + recipe.sharpen * pull.sum() / denom
    if recipe.mr:
        extra = extra + recipe.mr * mr_loss(y, s, w, recipe.over, noise=noise_t,
                                            audible_db=recipe.over_audible, buried=recipe.buried)
    if recipe.intel:
        extra = extra + recipe.intel * intelligibility_loss(y, s, w)
    return l_mag, l_cplx + extra, l_lsnr, l_time, y


def si_sdr(est, ref):
    ref = ref - ref.mean()
    est = est - est.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10((np.sum(t ** 2) + 1e-12) / (np.sum((est - t) ** 2) + 1e-12))


def validate(net, vb, expand, gated=False):
    net.eval()
    with torch.no_grad():
        l_mag, l_cplx, l_lsnr, _, y = losses(net, vb, expand, gated)
    net.train()
    yc = y[..., 0].numpy() + 1j * y[..., 1].numpy()
    sc = vb["clean_spec"][..., 0].numpy() + 1j * vb["clean_spec"][..., 1].numpy()
    xc = vb["noisy_spec"][..., 0].numpy() + 1j * vb["noisy_spec"][..., 1].numpy()
    ey = dsp.istft(yc)
    es = dsp.istft(sc)
    ex = dsp.istft(xc)
    d = LA * dsp.HOP_SIZE
    imp = []
    for i in range(36):  # the mixtures at -5..20 dB
        ref = es[i, :-d] if d else es[i]
        imp.append(si_sdr(ey[i, d:], ref) - si_sdr(ex[i, :-d] if d else ex[i], ref))
    return float(l_mag + l_cplx), float(l_lsnr), float(np.mean(imp))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--resume", default=None)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--steps", type=int, default=200000)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--seed", type=int, default=42)
    ap.add_argument("--lsnr-weight", type=float, default=0.2)
    ap.add_argument("--time-weight", type=float, default=2e-4,
                    help="weight of the waveform SI-SDR term (per dB)")
    ap.add_argument("--half-life", type=float, default=3000.0,
                    help="steps over which the learning rate halves after warm-up")
    ap.add_argument("--ckpt-minutes", type=float, default=10.0)
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--out", default=WORK)
    ap.add_argument("--ranks", type=int, default=1,
                    help="data-parallel processes, one thread each; a step then sees "
                         "ranks x batch examples")
    ap.add_argument("--gated", action="store_true",
                    help="train through the product's local-SNR gates (soft), validate with "
                         "the hard gates")
    ap.add_argument("--reset-best", action="store_true",
                    help="on resume: forget the best validation so far (after a change of recipe)")
    ap.add_argument("--size", choices=sorted(model_lib.SIZES), default="base",
                    help="network size; resuming a base checkpoint at wide-df grows its deep "
                         "filter's recurrent layer, computing the same output at first")
    ap.add_argument("--widen", action="store_true",
                    help="wider data: extra noise sources, speed changes, mixed noises, "
                         "time-varying gains, speech-free stretches, quiet noise-only examples")
    ap.add_argument("--round2", action="store_true",
                    help="speech-preserving objective: local-SNR target at least -10 dB where "
                         "there is speech (under-estimates cost 5x), removed speech costs twice "
                         "as much as remaining noise, a speech-free term, multi-resolution term")
    ap.add_argument("--over", type=float, default=None,
                    help="with --round2: extra weight of removed speech (default 1.0)")
    ap.add_argument("--over-audible", type=float, default=None, metavar="DB",
                    help="with --round2: removed speech costs more only in the bins where the "
                         "speech is at most DB under the noise (e.g. -10); deeper, as much as "
                         "remaining noise")
    ap.add_argument("--buried", type=float, default=0.0, metavar="W",
                    help="with --over-audible: in the bins where the speech lies deeper under "
                         "the noise, output above the target costs 1 + W times as much "
                         "(default 0: off)")
    ap.add_argument("--pause", type=float, default=None,
                    help="with --round2: weight of the speech-free term (default 0.3)")
    ap.add_argument("--residual", type=float, default=0.0,
                    help="with --round2: weight of the noise let through in frames with speech "
                         "(default 0: off)")
    ap.add_argument("--sharpen", type=float, default=0.0, metavar="W",
                    help="with --round2: in the deep filter's bins whose gain is under 0.3, pull "
                         "the output towards the gain raised to 1.3, weight W (default 0: off)")
    ap.add_argument("--sharpen-teacher", default=None, metavar="CKPT",
                    help="with --sharpen: the target is this fixed network's output, its gain "
                         "raised to 1.3 where under 0.3 (instead of the own output's)")
    ap.add_argument("--residual-top", type=float, default=None, metavar="HZ",
                    help="with --residual: count the noise let through below HZ only")
    ap.add_argument("--lsnr-floor", type=float, default=None,
                    help="with --round2: the local-SNR target in frames with speech is at least "
                         "this (dB; default -10)")
    ap.add_argument("--lsnr-hold", type=float, default=0.0, metavar="MS",
                    help="with --round2: for this long after speech the local-SNR target stays "
                         "5 dB above the silencing gate (default 0: off)")
    ap.add_argument("--intelligibility", type=float, default=0.0,
                    help="with --round2: weight of a term that costs the output's loss of "
                         "intelligibility (correlation of one-third-octave envelopes over 384 ms)")
    ap.add_argument("--snr", type=float, nargs=2, default=(-5.0, 30.0), metavar=("LO", "HI"),
                    help="input SNR range of training mixtures in dB, drawn uniformly")
    ap.add_argument("--stop-at", default=None,
                    help="UTC time HH:MM at which to save and stop")
    ap.add_argument("--publish", default=None,
                    help="also write a slimmed copy of every last-checkpoint save here")
    ap.add_argument("--more-noise", action="store_true",
                    help="a quarter of the noises from prepare_more.py (simulator and game "
                         "ambience, engines, weather, animals)")
    ap.add_argument("--ambience", action="store_true",
                    help="a fifth of the noises from prepare_ambience.py (rain, water, street "
                         "and traffic, machines, household sounds)")
    ap.add_argument("--recolour", action="store_true",
                    help="reshape the spectrum of 40 %% of the noises at random (tilt, broad "
                         "peaks and dips, high or low cuts)")
    ap.add_argument("--speech-speed", action="store_true",
                    help="play 30 %% of the speech 0.9 .. 1.1 times as fast (other voices)")
    ap.add_argument("--impulses", action="store_true",
                    help="add droplets or clatter to 25 %% of the noises")
    ap.add_argument("--calls", action="store_true",
                    help="add harmonic sounds that are not speech (animal calls, sirens, alarms, "
                         "beeps) to 20 %% of the noises")
    ap.add_argument("--drones", action="store_true",
                    help="add steady harmonic combs of machines (pumps, motors, fans, engines) to "
                         "20 %% of the noises")
    ap.add_argument("--clean-targets", action="store_true",
                    help="train towards the speech with its recordings' floor removed "
                         "(clean_speech.py) rather than the recordings as they are")
    ap.add_argument("--restart-lr", type=float, default=None,
                    help="on resume: the learning rate at the resumed step, halving every "
                         "--half-life steps from there")
    args = ap.parse_args()
    if args.buried and args.over_audible is None:
        ap.error("--buried needs --over-audible")
    if args.sharpen_teacher and not args.sharpen:
        ap.error("--sharpen-teacher needs --sharpen")
    if args.ranks > 1:
        import socket
        with socket.socket() as sock:  # a free local port for the ranks' rendezvous
            sock.bind(("127.0.0.1", 0))
            os.environ.setdefault("MASTER_PORT", str(sock.getsockname()[1]))
        torch.multiprocessing.spawn(run, args=(args,), nprocs=args.ranks, join=True)
    else:
        run(0, args)


def _die_with_parent():
    """A rank that outlived its launcher (killed by a signal it cannot forward) would go on
    training and overwrite the checkpoints of the next run: end it with its parent."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:  # the launcher was already gone before the call
        sys.exit(1)


def run(rank, args):
    world = args.ranks
    if world > 1:
        _die_with_parent()
        os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
        torch.distributed.init_process_group("gloo", rank=rank, world_size=world)
        args.threads = 1
    lead = rank == 0
    os.makedirs(args.out, exist_ok=True)
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    np.random.seed(args.seed)

    size = model_lib.SIZES[args.size]
    net = model_lib.Kestrin(size)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step = 0
    best = -1e9
    seen = 0  # examples consumed so far (the sampling position)
    rewarm = None  # step from which to warm up again: resumed without the optimizer's moments
    anchor = None  # (step, lr) of a learning-rate restart
    if args.resume:
        ck = torch.load(args.resume, map_location="cpu")
        old = model_lib.from_checkpoint_args(ck.get("args"))
        if old is not size:
            # grown to a larger size: the moments no longer fit, so the run warms up again
            ck["model"] = model_lib.grow_df_hidden(ck["model"], old, size, args.seed)
            ck["optimizer"] = opt.state_dict()
            if lead:
                print(f"grown from df_hidden {old.df_hidden} to {size.df_hidden}", flush=True)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        step = ck["step"]
        if not ck["optimizer"]["state"]:
            rewarm = step
        best = ck.get("best", best)
        seen = ck.get("seen", step * args.batch)
        anchor = ck.get("anchor")
        if args.reset_best:
            best = -1e9
        if args.restart_lr is not None:
            anchor = (step, args.restart_lr)
        if lead:
            print(f"resumed at step {step} ({seen} examples seen)", flush=True)
    ddp = (torch.nn.parallel.DistributedDataParallel(net) if world > 1 else net)
    expand = torch.from_numpy(dsp.erb_expand())
    vb = val_examples()
    ds = MixSet("train", args.seed, args.seconds, widen=args.widen, snr_range=tuple(args.snr),
                clean_targets=args.clean_targets, more_noise=args.more_noise,
                ambience=args.ambience, recolour=args.recolour, speech_speed=args.speech_speed,
                impulses=args.impulses, calls=args.calls, drones=args.drones)
    recipe = Recipe
    if args.round2:
        class recipe(Recipe):  # noqa: N801
            lsnr_floor, lsnr_under, over, pause, mr = -10.0, 4.0, 1.0, 0.3, 0.5
        if args.over is not None:
            recipe.over = args.over
        if args.pause is not None:
            recipe.pause = args.pause
        recipe.over_audible = args.over_audible
        recipe.buried = args.buried
        recipe.residual = args.residual
        recipe.sharpen = args.sharpen
        if args.sharpen_teacher:
            tk = torch.load(args.sharpen_teacher, map_location="cpu")
            recipe.teacher = model_lib.Kestrin(model_lib.from_checkpoint_args(tk.get("args")))
            recipe.teacher.load_state_dict(tk["model"])
            recipe.teacher.eval().requires_grad_(False)
        if args.residual_top is not None:
            recipe.residual_bins = int(round(args.residual_top * dsp.FFT_SIZE / dsp.SR))
        if args.lsnr_floor is not None:
            recipe.lsnr_floor = args.lsnr_floor
        recipe.lsnr_hold = int(round(args.lsnr_hold / (1000 * dsp.HOP_SIZE / dsp.SR)))
        recipe.intel = args.intelligibility
    stop_at = None
    if args.stop_at:
        import datetime
        now = datetime.datetime.now(datetime.timezone.utc)
        hh, mm = map(int, args.stop_at.split(":"))
        stop_at = now.replace(hour=hh, minute=mm, second=0, microsecond=0)
        if stop_at <= now:
            stop_at += datetime.timedelta(days=1)
        stop_at = stop_at.timestamp()
    # rank r takes every world-th batch of the example sequence after `seen`
    start = seen + rank * args.batch
    sampler = _Lazy(start, args, world, step)
    dl = torch.utils.data.DataLoader(ds, batch_size=args.batch, sampler=sampler,
                                     num_workers=args.workers,
                                     **({"prefetch_factor": 4, "persistent_workers": True}
                                        if args.workers > 0 else {}))

    def save(path):
        if not lead:
            return
        torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(), "step": step,
                    "best": best, "seed": args.seed, "args": vars(args), "seen": seen,
                    "anchor": anchor}, path + ".tmp")
        os.replace(path + ".tmp", path)
        if args.publish and path.endswith("ckpt_last.pt"):
            import slim_checkpoint
            slim_checkpoint.slim(path, args.publish)

    warm = 200

    def lr_at(s):
        # fresh moment estimates make Adam's first steps as large as the learning rate for every
        # weight: after a resume without them, warm up again as at the start
        ramp = 1.0 if rewarm is None else min(1.0, (s - rewarm + 1) / warm)
        if anchor is not None:
            return ramp * max(args.lr * 0.05,
                              anchor[1] * 0.5 ** ((s - anchor[0]) / args.half_life))
        if s < warm:
            return args.lr * (s + 1) / warm
        return ramp * args.lr * max(0.05, 0.5 ** ((s - warm) / args.half_life))

    last_ckpt = time.time()
    t0 = time.time()
    acc = np.zeros(4)
    nacc = 0
    net.train()
    for batch in dl:
        for g in opt.param_groups:
            g["lr"] = lr_at(step)
        l_mag, l_cplx, l_lsnr, l_time, _ = losses(ddp, batch, expand, args.gated, recipe)
        loss = l_mag + l_cplx + args.lsnr_weight * l_lsnr + args.time_weight * l_time
        opt.zero_grad(set_to_none=True)
        loss.backward()
        gn = torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        step += 1
        seen += args.batch * world
        acc += [float(l_mag), float(l_cplx), float(l_lsnr), float(l_time)]
        nacc += 1
        if step % 10 == 0 and lead:
            dt = (time.time() - t0) / nacc
            a = acc / nacc
            print(f"step {step} mag {a[0]:.5f} cplx {a[1]:.5f} lsnr {a[2]:.5f} sisdr {-a[3]:.2f} "
                  f"gn {float(gn):.3f} lr {lr_at(step):.2e} {dt:.2f}s/step", flush=True)
            acc[:] = 0
            nacc = 0
            t0 = time.time()
        if step % args.val_every == 0 and lead:
            vl, vls, vimp = validate(net, vb, expand, args.gated)
            print(f"val step {step} loss {vl:.5f} lsnr {vls:.5f} si_sdr_impr {vimp:.2f} dB",
                  flush=True)
            if vimp > best:
                best = vimp
                save(os.path.join(args.out, "ckpt_best.pt"))
            t0 = time.time()
        if lead and time.time() - last_ckpt > args.ckpt_minutes * 60:
            save(os.path.join(args.out, "ckpt_last.pt"))
            last_ckpt = time.time()
        if step >= args.steps:
            break
        if stop_at is not None:
            # every rank must leave at the same step (a collective would wait forever)
            late = torch.tensor([float(time.time() > stop_at)])
            if world > 1:
                torch.distributed.all_reduce(late, op=torch.distributed.ReduceOp.MAX)
            if late.item() > 0:
                break
    save(os.path.join(args.out, "ckpt_last.pt"))
    if world > 1:
        torch.distributed.destroy_process_group()


class _Lazy(torch.utils.data.Sampler):
    """The example indices of one rank, without materialising them."""

    def __init__(self, start, args, world, step):
        self.start, self.batch, self.world = start, args.batch, world
        self.n = (args.steps - step) * args.batch

    def __len__(self):
        return self.n

    def __iter__(self):
        b, w = self.batch, self.world
        return (self.start + (k // b) * w * b + k % b for k in range(self.n))


if __name__ == "__main__":
    main()
