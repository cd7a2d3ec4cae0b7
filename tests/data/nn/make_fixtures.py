#!/usr/bin/python3
"""Builds the small networks of the inference engine's golden tests.

Each network is exported from PyTorch at ONNX opset 12 with a dynamic time axis, run in PyTorch on
a random input of T frames, and saved as <name>.onnx beside <name>.fix (inputs and PyTorch's batch
outputs). A few networks that must be rejected are saved as <name>.onnx only.

The kestrin_* networks are the product's own three networks (training/model.py) at a small width
with random weights, written by the product's export path (training/export.py): regenerate them
when either changes.

Run with Debian's interpreter: OPENBLAS_NUM_THREADS=1 /usr/bin/python3 make_fixtures.py
The outputs are committed; the tests only read them.

.fix layout (little endian): b"CNNF", u32 inputs, u32 outputs, then per tensor: u32 name length,
name bytes, u32 time axis, u32 rank, i64 dims[rank], f32 data (row-major).
"""
import os
import struct
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
T = 12  # frames in a fixture
torch.manual_seed(7)
np.random.seed(7)


class CausalConvStack(nn.Module):
    """Convolutions over [batch, channels, time, freq]: causal 3x3 after an explicit time pad,
    batch norm after the activation (so the exporter cannot fold it), a depthwise conv with kernel 2 over time and stride 2 over frequency, a 1x1 conv,
    a depthwise transposed conv with stride 2 over frequency, a skip concatenation."""

    def __init__(self):
        super().__init__()
        self.c0 = nn.Conv2d(2, 8, (3, 3), padding=(0, 1))
        self.bn = nn.BatchNorm2d(8)
        self.dw = nn.Conv2d(8, 8, (2, 3), stride=(1, 2), padding=(0, 1), groups=8, bias=False)
        self.pw = nn.Conv2d(8, 8, 1)
        self.up = nn.ConvTranspose2d(8, 8, (1, 3), stride=(1, 2), padding=(0, 1), output_padding=(0, 1), groups=8)
        self.out = nn.Conv2d(16, 3, (1, 3), padding=(0, 1))

    def forward(self, x):
        y = self.bn(F.relu(self.c0(F.pad(x, (0, 0, 2, 0)))))
        z = self.pw(self.dw(F.pad(y, (0, 0, 1, 0))))
        z = torch.tanh(self.up(F.relu(z)))
        return torch.sigmoid(self.out(torch.cat([y, z], dim=1))), z


class Lookahead(nn.Module):
    """Future context inside the graph: a convolution padded on both sides of time (one frame of
    lookahead) and a shift of two frames by slicing plus padding; their sum needs aligned delays."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(2, 4, (3, 1), padding=(1, 0))
        self.d = nn.Conv2d(2, 4, (2, 1))

    def forward(self, x):
        a = self.c(x)                                  # lookahead 1
        s = F.pad(x[:, :, 2:], (0, 0, 0, 2))           # lookahead 2
        b = self.d(F.pad(s, (0, 0, 1, 0)))             # causal over the shifted input
        return a * 0.5 + b, s


class GroupedLinear(nn.Module):
    def __init__(self, inp, out, groups):
        super().__init__()
        self.groups = groups
        self.weight = nn.Parameter(torch.randn(groups, inp // groups, out // groups) / (inp // groups) ** 0.5)

    def forward(self, x):  # [B, T, I]
        b, t, _ = x.shape
        x = x.reshape(b, t, self.groups, -1).transpose(1, 2)       # [B, G, T, I/G]
        x = torch.matmul(x, self.weight.unsqueeze(0))             # [B, G, T, O/G]
        return x.transpose(1, 2).reshape(b, t, -1)


class Recurrent(nn.Module):
    """Linear and grouped linear layers around a GRU over [batch, time, features]."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(12, 16)
        self.gl = GroupedLinear(16, 16, 4)
        self.gru = nn.GRU(16, 24, batch_first=True)
        self.head = nn.Linear(24, 5)

    def forward(self, x):
        y = F.relu(self.lin(x))
        y = self.gl(y)
        h, _ = self.gru(y)
        return torch.tanh(self.head(h)) - x[:, :, :5]


class ConvToGru(nn.Module):
    """The encoder pattern: conv features [B, C, T, F] flattened to [B, T, C*F] for a GRU,
    unflattened back and convolved; a second input concatenated; squeeze / unsqueeze."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(1, 4, (2, 3), padding=(0, 1))
        self.gru = nn.GRU(32, 32, batch_first=True)
        self.lin = nn.Linear(32 + 6, 8)
        self.c2 = nn.Conv1d(4, 2, 3, padding=2)

    def forward(self, feat, extra):
        b, _, t, f = feat.shape
        x = F.relu(self.c(F.pad(feat, (0, 0, 1, 0))))                  # [B, 4, T, 8]
        x = x.permute(0, 2, 1, 3).reshape(b, t, -1)                    # [B, T, 32]
        h, _ = self.gru(x)
        y = self.lin(torch.cat([h, extra.squeeze(1)], dim=-1))        # [B, T, 8]
        y = y.unsqueeze(1)                                              # [B, 1, T, 8]
        return y, h


class Conv1dGemm(nn.Module):
    """A 1-D causal convolution over [batch, channels, time] (time last) and a Linear on a 2-D
    [time, features] matrix (exported as Gemm)."""

    def __init__(self):
        super().__init__()
        self.c = nn.Conv1d(3, 6, 3, dilation=2)
        self.lin = nn.Linear(6, 4)

    def forward(self, x):  # [1, 3, T]
        y = torch.tanh(self.c(F.pad(x, (4, 0))))        # [1, 6, T]
        y2 = y[0].transpose(0, 1)                        # [T, 6]
        return torch.sigmoid(self.lin(y2)) * 2.0 - 1.0


class Misc(nn.Module):
    """Split, expand, divide, gather on channels, mean over frequency, flatten (as Reshape and as
    Flatten with time leading), a constant matrix times a runtime one."""

    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(3, 6))

    def forward(self, x):  # [1, 4, T, 6]
        a, b = torch.split(x, [1, 3], dim=1)
        c = a.expand(-1, 3, -1, -1)
        y = b / (torch.sigmoid(c) + 0.5)
        y = y - y.mean(dim=-1, keepdim=True) + x[:, 0:1].clamp(-0.5, 0.5) + x.sum(dim=1).unsqueeze(1)
        f = torch.flatten(x.permute(2, 0, 1, 3), 1)  # [T, 24]
        q = torch.matmul(self.w, x[0, 1].transpose(0, 1))  # [3, T]
        return torch.flatten(y.transpose(1, 2), 2), x[:, 2], f, q


class MeanOverTime(nn.Module):
    def forward(self, x):
        return x - x.mean(dim=2, keepdim=True)


class TimeStride(nn.Module):
    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(1, 2, (3, 1), stride=(2, 1))

    def forward(self, x):
        return self.c(x)


class Unsupported(nn.Module):
    def forward(self, x):
        return torch.softmax(x, dim=-1)


def export(name, module, inputs, input_names, output_names, time_axes, fixture=True):
    module.eval()
    path = os.path.join(HERE, name + ".onnx")
    dyn = {n: {ax: "S"} for n, ax in zip(input_names, time_axes)}
    with torch.no_grad():
        torch.onnx.export(module, tuple(inputs), path, opset_version=12, input_names=input_names,
                          output_names=output_names, dynamic_axes=dyn, do_constant_folding=True)
        if not fixture:
            return
        outs = module(*inputs)
        if not isinstance(outs, tuple):
            outs = (outs,)
    import onnx
    graph = onnx.load(path).graph
    ops = sorted({n.op_type for n in graph.node})
    print(f"{name}: {os.path.getsize(path)} bytes, ops {', '.join(ops)}")
    with open(os.path.join(HERE, name + ".fix"), "wb") as f:
        f.write(b"CNNF")
        f.write(struct.pack("<II", len(inputs), len(outs)))
        out_axes = OUT_TIME_AXES[name]
        for tname, tensor, ax in list(zip(input_names, inputs, time_axes)) + list(zip(output_names, outs, out_axes)):
            data = tensor.detach().numpy().astype("<f4")
            f.write(struct.pack("<I", len(tname)) + tname.encode())
            f.write(struct.pack("<II", ax, data.ndim))
            f.write(struct.pack("<%dq" % data.ndim, *data.shape))
            f.write(data.tobytes())


OUT_TIME_AXES = {
    "conv_stack": [2, 2],
    "lookahead": [2, 2],
    "recurrent": [1],
    "conv_to_gru": [2, 1],
    "conv1d_gemm": [0],
    "misc": [1, 1, 0, 1],
}


def randomise_bn(m):
    for mod in m.modules():
        if isinstance(mod, nn.BatchNorm2d):
            mod.running_mean.uniform_(-0.5, 0.5)
            mod.running_var.uniform_(0.5, 1.5)
            mod.weight.data.uniform_(0.5, 1.5)
            mod.bias.data.uniform_(-0.2, 0.2)
    return m


def write_fixture(name, in_names, inputs, in_axes, out_names, outs, out_axes):
    with open(os.path.join(HERE, name + ".fix"), "wb") as f:
        f.write(b"CNNF")
        f.write(struct.pack("<II", len(inputs), len(outs)))
        for tname, tensor, ax in list(zip(in_names, inputs, in_axes)) + list(zip(out_names, outs, out_axes)):
            data = tensor.detach().numpy().astype("<f4")
            f.write(struct.pack("<I", len(tname)) + tname.encode())
            f.write(struct.pack("<II", ax, data.ndim))
            f.write(struct.pack("<%dq" % data.ndim, *data.shape))
            f.write(data.tobytes())


def kestrin_small():
    """The product's three networks (training/model.py) at a small width with random weights,
    exported by the product's own export path (training/export.py)."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "training"))
    import model as km
    import export as kx

    class Small(km.Hyper):
        nb_erb = 16
        nb_df = 24
        conv_ch = 8
        erb_hidden = 16
        df_hidden = 16
        df_cpath = 4

    torch.manual_seed(11)
    net = km.Kestrin(Small).eval()
    with torch.no_grad():
        for prm in net.parameters():
            prm.add_(0.3 * torch.randn_like(prm))
    randomise_bn(net)
    members = kx.export_networks(net)
    for member, data in members.items():
        with open(os.path.join(HERE, "kestrin_" + member), "wb") as f:
            f.write(data)
    feat_erb = torch.randn(1, 1, T, Small.nb_erb)
    feat_spec = torch.randn(1, 2, T, Small.nb_df)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = net.enc(feat_erb, feat_spec)
        m = net.erb_dec(emb, e3, e2, e1, e0)
        coefs = net.df_dec(emb, c0)
    write_fixture("kestrin_enc", ["feat_erb", "feat_spec"], [feat_erb, feat_spec], [2, 2],
                  ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"], [e0, e1, e2, e3, emb, c0, lsnr],
                  [2, 2, 2, 2, 1, 2, 1])
    write_fixture("kestrin_erb_dec", ["emb", "e3", "e2", "e1", "e0"], [emb, e3, e2, e1, e0],
                  [1, 2, 2, 2, 2], ["m"], [m], [2])
    write_fixture("kestrin_df_dec", ["emb", "c0"], [emb, c0], [1, 2], ["coefs"], [coefs], [1])
    for member in members:
        print(f"kestrin_{member}: {len(members[member])} bytes")


def main():
    r = lambda *s: torch.randn(*s)
    export("conv_stack", randomise_bn(CausalConvStack()), [r(1, 2, T, 16)], ["spec"], ["mask", "up"], [2])
    export("lookahead", Lookahead(), [r(1, 2, T, 5)], ["x"], ["y", "shifted"], [2])
    export("recurrent", Recurrent(), [r(1, T, 12)], ["x"], ["y"], [1])
    export("conv_to_gru", ConvToGru(), [r(1, 1, T, 8), r(1, 1, T, 6)], ["feat", "extra"], ["y", "h"], [2, 2])
    export("conv1d_gemm", Conv1dGemm(), [r(1, 3, T)], ["x"], ["y"], [2])
    export("misc", Misc(), [r(1, 4, T, 6)], ["x"], ["y", "g", "f", "q"], [2])
    kestrin_small()
    export("mean_over_time", MeanOverTime(), [r(1, 2, T, 4)], ["x"], ["y"], [2], fixture=False)
    export("time_stride", TimeStride(), [r(1, 1, T, 4)], ["x"], ["y"], [2], fixture=False)
    export("unsupported", Unsupported(), [r(1, 1, T, 4)], ["x"], ["y"], [2], fixture=False)


if __name__ == "__main__":
    sys.exit(main())
