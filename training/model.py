"""The suppressor's three networks: encoder, ERB-mask decoder and deep-filter decoder.

Design (ours): small causal convolutions over (time, frequency) feed one recurrent embedding.
Everything reads only the current and past frames; the product's two hops of lookahead are made
outside the graphs, by training call t's outputs to enhance frame t - 2 while the deep filter
reads frames t - 4 .. t.

Tensor layouts (B = channels/batch, T = frames):
  encoder   feat_erb [B,1,T,nb_erb], feat_spec [B,2,T,nb_df]
            -> e0 [B,C,T,nb_erb], e1 [B,C,T,nb_erb/2], e2 [B,C,T,nb_erb/4], e3 [B,C,T,nb_erb/4],
               emb [B,T,nb_erb*C/4], c0 [B,C,T,nb_df], lsnr [B,T,1]
  erb dec   emb, e3, e2, e1, e0 -> m [B,1,T,nb_erb] (gains 0..1)
  df dec    emb, c0 -> coefs [B,T,nb_df,2*df_order] (re, im of each tap, oldest frame first)

Only operators that the product's streaming engine supports are used: Conv (plain, depthwise,
strided over frequency), ConvTranspose (depthwise, stride 2 over frequency), GRU, MatMul/Gemm,
element-wise Add/Mul/Sigmoid/Relu, BatchNormalization, Pad at the start of the time axis, and
layout ops.
"""
import torch
from torch import nn
import torch.nn.functional as F

LSNR_MIN = -20.0
LSNR_MAX = 40.0
# the product's local-SNR gates (config.ini lsnr_min / lsnr_max): frames below GATE_MIN are
# silenced, frames above GATE_MAX pass untouched
GATE_MIN = -15.0
GATE_MAX = 35.0


class Hyper:
    nb_erb = 32
    nb_df = 96
    df_order = 5
    conv_ch = 32
    enc_hidden = None  # = emb width
    erb_hidden = 128
    df_hidden = 256
    df_cpath = 8  # channels of the low-bin branch before the embedding


class HyperSmall(Hyper):
    conv_ch = 16
    erb_hidden = 64
    df_hidden = 128


class HyperLarge(Hyper):
    conv_ch = 48
    erb_hidden = 192
    df_hidden = 384


class HyperWideDf(Hyper):
    """base with a wider recurrent layer in the deep filter's path (grown from base)"""
    df_hidden = 320


# named sizes; "base" is the shipped one
SIZES = {"small": HyperSmall, "base": Hyper, "large": HyperLarge, "wide-df": HyperWideDf}


def from_checkpoint_args(args):
    """The size a checkpoint was trained at (checkpoints without one are "base")."""
    return SIZES[(args or {}).get("size", "base")]


def causal_pad(x, frames):
    """Pad `frames` zero frames before the time axis (axis 2) of an NCHW tensor."""
    if frames == 0:
        return x
    return F.pad(x, (0, 0, frames, 0))


class ConvBlock(nn.Module):
    """Causal conv over (time, freq) -> BN -> ReLU."""

    def __init__(self, cin, cout, kt, kf, stride_f=1):
        super().__init__()
        self.kt = kt
        self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride_f), padding=(0, kf // 2),
                              bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.bn(self.conv(causal_pad(x, self.kt - 1))))


class SepBlock(nn.Module):
    """Depthwise causal conv (time x freq, optional stride over freq), pointwise conv, BN, ReLU."""

    def __init__(self, ch, kt=2, kf=3, stride_f=1, cout=None):
        super().__init__()
        cout = ch if cout is None else cout
        self.kt = kt
        self.dw = nn.Conv2d(ch, ch, (kt, kf), stride=(1, stride_f), padding=(0, kf // 2),
                            groups=ch, bias=False)
        self.pw = nn.Conv2d(ch, cout, 1, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.bn(self.pw(self.dw(causal_pad(x, self.kt - 1)))))


class UpBlock(nn.Module):
    """Depthwise transposed conv doubling the frequency axis, pointwise conv, BN, ReLU."""

    def __init__(self, ch):
        super().__init__()
        self.up = nn.ConvTranspose2d(ch, ch, (1, 4), stride=(1, 2), padding=(0, 1), groups=ch,
                                     bias=False)
        self.pw = nn.Conv2d(ch, ch, 1, bias=False)
        self.bn = nn.BatchNorm2d(ch)

    def forward(self, x):
        return F.relu(self.bn(self.pw(self.up(x))))


class Pointwise(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 1, bias=False)
        self.bn = nn.BatchNorm2d(cout)

    def forward(self, x):
        return F.relu(self.bn(self.conv(x)))


class Encoder(nn.Module):
    def __init__(self, h=Hyper):
        super().__init__()
        c = h.conv_ch
        self.c = c
        self.emb_dim = h.nb_erb * c // 4
        self.erb0 = ConvBlock(1, c, 3, 3)
        self.erb1 = SepBlock(c, stride_f=2)
        self.erb2 = SepBlock(c, stride_f=2)
        self.erb3 = SepBlock(c)
        self.df0 = ConvBlock(2, c, 3, 3)
        self.df1 = SepBlock(c, stride_f=2)
        self.df2 = SepBlock(c, stride_f=2, cout=h.df_cpath)
        self.df_proj = nn.Linear(h.df_cpath * h.nb_df // 4, self.emb_dim)
        self.gru = nn.GRU(self.emb_dim, self.emb_dim, batch_first=True)
        self.lsnr_fc = nn.Linear(self.emb_dim, 1)

    def forward(self, feat_erb, feat_spec):
        e0 = self.erb0(feat_erb)
        e1 = self.erb1(e0)
        e2 = self.erb2(e1)
        e3 = self.erb3(e2)
        c0 = self.df0(feat_spec)
        c2 = self.df2(self.df1(c0))
        x = e3.permute(0, 2, 1, 3).flatten(2) + F.relu(self.df_proj(c2.permute(0, 2, 1, 3).flatten(2)))
        emb, _ = self.gru(x)
        lsnr = torch.sigmoid(self.lsnr_fc(emb)) * (LSNR_MAX - LSNR_MIN) + LSNR_MIN
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, h=Hyper):
        super().__init__()
        c = h.conv_ch
        self.c = c
        self.nb = h.nb_erb // 4
        emb_dim = h.nb_erb * c // 4
        self.gru = nn.GRU(emb_dim, h.erb_hidden, batch_first=True)
        self.fc = nn.Linear(h.erb_hidden, emb_dim)
        self.skip3 = Pointwise(c, c)
        self.skip2 = Pointwise(c, c)
        self.skip1 = Pointwise(c, c)
        self.skip0 = Pointwise(c, c)
        self.conv3 = SepBlock(c)
        self.up2 = UpBlock(c)
        self.up1 = UpBlock(c)
        self.out = nn.Conv2d(c, 1, (1, 3), padding=(0, 1))
        # Start near pass-through: mask ~0.95 everywhere.
        nn.init.zeros_(self.out.weight)
        nn.init.constant_(self.out.bias, 3.0)

    def forward(self, emb, e3, e2, e1, e0):
        x, _ = self.gru(emb)
        x = F.relu(self.fc(x))
        b, t = x.shape[0], x.shape[1]
        x = x.reshape(b, t, self.c, self.nb).permute(0, 2, 1, 3)
        x = self.conv3(x + self.skip3(e3))
        x = self.up2(x + self.skip2(e2))
        x = self.up1(x + self.skip1(e1))
        return torch.sigmoid(self.out(x + self.skip0(e0)))


class DfDecoder(nn.Module):
    def __init__(self, h=Hyper):
        super().__init__()
        c = h.conv_ch
        self.nb_df = h.nb_df
        self.taps = 2 * h.df_order
        emb_dim = h.nb_erb * c // 4
        self.gru = nn.GRU(emb_dim, h.df_hidden, batch_first=True)
        self.fc = nn.Linear(h.df_hidden, h.nb_df * self.taps)
        self.cpath = nn.Conv2d(c, self.taps, (1, 3), padding=(0, 1))
        # Start as the identity filter: only the tap on the target frame (index df_order//... see
        # below) is 1, so the untrained model passes the low bins through.
        nn.init.zeros_(self.fc.weight)
        nn.init.zeros_(self.fc.bias)
        nn.init.zeros_(self.cpath.weight)
        nn.init.zeros_(self.cpath.bias)
        ident = torch.zeros(h.nb_df, self.taps)
        # Taps read frames t-4 .. t; call t enhances frame t-2, i.e. tap 2 (real part at 2*2).
        ident[:, 2 * (h.df_order // 2)] = 1.0
        self.register_buffer("ident", ident)

    def forward(self, emb, c0):
        x, _ = self.gru(emb)
        b, t = x.shape[0], x.shape[1]
        x = self.fc(x).reshape(b, t, self.nb_df, self.taps)
        y = self.cpath(c0).permute(0, 2, 3, 1)
        return x + y + self.ident


class Kestrin(nn.Module):
    def __init__(self, h=Hyper):
        super().__init__()
        self.h = h
        self.enc = Encoder(h)
        self.erb_dec = ErbDecoder(h)
        self.df_dec = DfDecoder(h)

    def forward(self, feat_erb, feat_spec):
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        m = self.erb_dec(emb, e3, e2, e1, e0)
        coefs = self.df_dec(emb, c0)
        return m, coefs, lsnr


def count_params(module):
    return sum(p.numel() for p in module.parameters())


def grow_df_hidden(state, old, new, seed=0):
    """The state dict of a model of size `old` as one of size `new` whose deep-filter GRU has
    more units and computes the same output: the old units keep their weights and never read the
    new ones, and the output layer starts with zero weights on the new units. Only df_hidden may
    differ between the two sizes."""
    for k in ("nb_erb", "nb_df", "df_order", "conv_ch", "erb_hidden", "df_cpath"):
        if getattr(old, k) != getattr(new, k):
            raise ValueError(f"sizes differ in {k}, not only in df_hidden")
    h0, h1 = old.df_hidden, new.df_hidden
    if h1 < h0:
        raise ValueError("df_hidden can only grow")
    gen = torch.Generator().manual_seed(seed)
    bound = 1.0 / h1 ** 0.5  # the new units start as torch initialises a GRU of h1 units
    out = dict(state)
    for name in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
        key = "df_dec.gru." + name
        w0 = state[key]
        shape = (3 * h1, h1) if name == "weight_hh_l0" else (3 * h1, *w0.shape[1:])
        w1 = torch.empty(shape, dtype=w0.dtype).uniform_(-bound, bound, generator=gen)
        for g in range(3):  # gates r, z, n, each a block of rows
            rows0 = slice(g * h0, (g + 1) * h0)
            rows1 = slice(g * h1, g * h1 + h0)
            if name == "weight_hh_l0":
                w1[rows1, :h0] = w0[rows0]
                w1[rows1, h0:] = 0.0  # the old units never read the new ones
            else:
                w1[rows1] = w0[rows0]
        out[key] = w1
    fc0 = state["df_dec.fc.weight"]
    fc1 = torch.zeros(fc0.shape[0], h1, dtype=fc0.dtype)
    fc1[:, :h0] = fc0
    out["df_dec.fc.weight"] = fc1
    return out
