#!/usr/bin/python3
"""Parameters and multiply-accumulates per hop (one frame through all three networks).

    /usr/bin/python3 training/macs.py [small|base|large]
"""
import os
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as model_lib  # noqa: E402


def count(net):
    macs = {}

    def hook(name):
        def f(mod, inp, out):
            if isinstance(mod, nn.Conv2d):
                k = mod.in_channels // mod.groups * mod.kernel_size[0] * mod.kernel_size[1]
                n = out.numel() // out.shape[2] * k  # per frame
            elif isinstance(mod, nn.ConvTranspose2d):
                x = inp[0]
                n = x.numel() // x.shape[2] * (mod.out_channels // mod.groups) * \
                    mod.kernel_size[0] * mod.kernel_size[1]
            elif isinstance(mod, nn.Linear):
                n = mod.in_features * mod.out_features
            elif isinstance(mod, nn.GRU):
                n = 3 * (mod.input_size * mod.hidden_size + mod.hidden_size * mod.hidden_size)
            else:
                return
            macs[name] = n
        return f

    for name, mod in net.named_modules():
        mod.register_forward_hook(hook(name))
    with torch.no_grad():
        net(torch.zeros(1, 1, 1, net.h.nb_erb), torch.zeros(1, 2, 1, net.h.nb_df))
    return macs


def main():
    size = sys.argv[1] if len(sys.argv) > 1 else "base"
    net = model_lib.Kestrin(model_lib.SIZES[size]).eval()
    macs = count(net)
    for part in ("enc", "erb_dec", "df_dec"):
        p = model_lib.count_params(getattr(net, part))
        m = sum(v for k, v in macs.items() if k.startswith(part + "."))
        print(f"{part}: {p} parameters, {m} MAC per hop")
    print(f"total: {model_lib.count_params(net)} parameters, {sum(macs.values())} MAC per hop")


if __name__ == "__main__":
    main()
