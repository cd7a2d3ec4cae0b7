#!/usr/bin/python3
"""Writes the tiny networks that the suppressor's tests load instead of the shipped model.

Each network has exactly the interface of the real encoder, ERB decoder or DF decoder
(input and output names, axis order, a streaming time axis), but its outputs are chosen
constants: every path from an input to an output goes through zero weights, and a bias or an
added constant carries the value. That lets a test pin what the enhancement does with a given
local-SNR estimate, band mask or set of deep-filter taps.

Sizes: nb_erb 32, conv_ch 4 (so "emb" has 32 values), nb_df 481 (every bin deep-filtered, so
that a tap choice shows up as a whole-signal delay) or 96 (as in the shipped configuration).

Run with Debian's interpreter and a single BLAS thread:
    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tests/data/denoiser/make_test_models.py
The outputs are committed next to this script; CI never runs it.
"""

import math
import os

import torch
from torch import nn

NB_ERB = 32
CONV_CH = 4
EMB = NB_ERB * CONV_CH // 4
DF_ORDER = 5
OUT_DIR = os.path.dirname(os.path.abspath(__file__))


def zero_(module):
    for p in module.parameters():
        nn.init.zeros_(p)
    return module


class Encoder(nn.Module):
    """Outputs of the right shapes; "lsnr" is the constant `lsnr` on every frame. A NaN estimate
    is made at run time (0 x infinity) rather than stored, as a real network would produce it."""

    def __init__(self, nb_df, lsnr):
        super().__init__()
        self.e0 = zero_(nn.Conv2d(1, CONV_CH, 1))
        self.e1 = zero_(nn.Conv2d(1, CONV_CH, (1, 2), stride=(1, 2)))
        self.e2 = zero_(nn.Conv2d(1, CONV_CH, (1, 4), stride=(1, 4)))
        self.e3 = zero_(nn.Conv2d(1, CONV_CH, (1, 4), stride=(1, 4)))
        self.c0 = zero_(nn.Conv2d(2, CONV_CH, 1))
        self.emb = zero_(nn.Linear(NB_ERB, EMB))
        self.lsnr = zero_(nn.Linear(NB_ERB, 1))
        self.nan = math.isnan(lsnr)
        if self.nan:
            self.register_buffer("inf", torch.tensor(math.inf))
        else:
            with torch.no_grad():
                self.lsnr.bias.fill_(lsnr)

    def forward(self, feat_erb, feat_spec):
        x = feat_erb.squeeze(1)
        lsnr = self.lsnr(x) * self.inf if self.nan else self.lsnr(x)
        return (self.e0(feat_erb), self.e1(feat_erb), self.e2(feat_erb), self.e3(feat_erb),
                self.emb(x), self.c0(feat_spec), lsnr)


class ErbDecoder(nn.Module):
    """Mask "m" = `gains` (shape [rows, 1, 1, nb_erb], broadcast over time) on every frame."""

    def __init__(self, gains):
        super().__init__()
        self.c0 = zero_(nn.Conv2d(CONV_CH, 1, 1))
        self.c1 = zero_(nn.Conv2d(CONV_CH, 1, (1, NB_ERB // 2)))
        self.c2 = zero_(nn.Conv2d(CONV_CH, 1, (1, NB_ERB // 4)))
        self.c3 = zero_(nn.Conv2d(CONV_CH, 1, (1, NB_ERB // 4)))
        self.lin = zero_(nn.Linear(EMB, 1))
        self.register_buffer("gains", gains)

    def forward(self, emb, e3, e2, e1, e0):
        side = self.c1(e1) + self.c2(e2) + self.c3(e3) + self.lin(emb).unsqueeze(1)
        return self.c0(e0) + side + self.gains


class DfDecoder(nn.Module):
    """"coefs" = `taps` (shape [nb_df, df_order * 2] normally) on every frame, plus an unused second
    output, as the real DF decoder has one."""

    def __init__(self, taps):
        super().__init__()
        self.conv = zero_(nn.Conv2d(CONV_CH, taps.shape[1], 1))
        self.lin = zero_(nn.Linear(EMB, 1))
        self.alpha = zero_(nn.Linear(EMB, 1))
        self.register_buffer("taps", taps)

    def forward(self, emb, c0):
        coefs = self.conv(c0).permute(0, 2, 3, 1) + self.lin(emb).unsqueeze(-1) + self.taps
        return coefs, self.alpha(emb)


def export(module, args, inputs, outputs, time_axes, name):
    dynamic = {n: {axis: "S"} for n, axis in time_axes.items()}
    path = os.path.join(OUT_DIR, name)
    torch.onnx.export(module.eval(), args, path, input_names=inputs, output_names=outputs,
                      dynamic_axes=dynamic, opset_version=12, do_constant_folding=True)
    print(f"{name}: {os.path.getsize(path)} bytes")


def encoder(nb_df, lsnr, name):
    frames = 3
    args = (torch.zeros(1, 1, frames, NB_ERB), torch.zeros(1, 2, frames, nb_df))
    export(Encoder(nb_df, lsnr), args, ["feat_erb", "feat_spec"],
           ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
           {"feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1,
            "c0": 2, "lsnr": 1}, name)


def erb_decoder(gains, name):
    rows = gains.shape[0]
    frames = 3
    args = (torch.zeros(rows, frames, EMB), torch.zeros(rows, CONV_CH, frames, NB_ERB // 4),
            torch.zeros(rows, CONV_CH, frames, NB_ERB // 4),
            torch.zeros(rows, CONV_CH, frames, NB_ERB // 2),
            torch.zeros(rows, CONV_CH, frames, NB_ERB))
    export(ErbDecoder(gains), args, ["emb", "e3", "e2", "e1", "e0"], ["m"],
           {"emb": 1, "e3": 2, "e2": 2, "e1": 2, "e0": 2, "m": 2}, name)


def df_decoder(nb_df, tap, value, name, width=DF_ORDER * 2):
    taps = torch.zeros(nb_df, width)
    taps[:, 2 * tap] = value
    frames = 3
    args = (torch.zeros(1, frames, EMB), torch.zeros(1, CONV_CH, frames, nb_df))
    export(DfDecoder(taps), args, ["emb", "c0"], ["coefs", "alpha"],
           {"emb": 1, "c0": 2, "coefs": 1, "alpha": 1}, name)


def main():
    torch.manual_seed(0)
    for value, tag in [(-15.5, "m15p5"), (-15.0, "m15"), (10.0, "10"), (35.0, "35"),
                       (35.5, "35p5"), (40.0, "40"), (math.nan, "nan")]:
        encoder(481, value, f"enc_full_lsnr_{tag}.onnx")
    encoder(96, 10.0, "enc_df96_lsnr_10.onnx")

    for value, tag in [(1.0, "1"), (0.5, "0p5"), (0.25, "0p25")]:
        erb_decoder(torch.full((1, 1, 1, NB_ERB), value), f"erb_dec_gain_{tag}.onnx")
    # A distinct gain per band (band b: (b + 1) / 32), to pin where each band's bins lie.
    erb_decoder(((torch.arange(NB_ERB) + 1.0) / NB_ERB).reshape(1, 1, 1, NB_ERB),
                "erb_dec_ramp.onnx")
    # Two channels whose masks differ: 0.2 on channel 0, 0.6 on channel 1.
    rows = torch.tensor([0.2, 0.6]).reshape(2, 1, 1, 1).expand(2, 1, 1, NB_ERB).contiguous()
    erb_decoder(rows, "erb_dec_rows_0p2_0p6.onnx")

    for tap in range(DF_ORDER):
        df_decoder(481, tap, 1.0, f"df_dec_full_tap{tap}.onnx")
    df_decoder(481, 2, 0.25, "df_dec_full_tap2_0p25.onnx")
    df_decoder(96, 2, 1.0, "df_dec_df96_tap2.onnx")
    # Four taps where the configuration asks for five: "coefs" cannot take its shape.
    df_decoder(481, 2, 1.0, "df_dec_full_bad_coefs.onnx", width=8)


if __name__ == "__main__":
    main()
