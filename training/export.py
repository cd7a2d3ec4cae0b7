#!/usr/bin/python3
"""Export a checkpoint (or the untrained, pass-through initialisation) as the product's archive.

    /usr/bin/python3 training/export.py [--checkpoint CKPT] [--out resources/Kestrin3_onnx.tar.gz]

The archive is a gzip'd tar (gzip header name "Kestrin3_onnx.tar") of enc.onnx, erb_dec.onnx,
df_dec.onnx (ONNX IR version 7, operator set 12, one symbolic time axis "S"), config.ini and
version.txt. Same checkpoint -> same bytes: fixed member order, zero timestamps and owners,
fixed gzip header.
"""
import argparse
import gzip
import io
import os
import sys
import tarfile

import torch
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dsp  # noqa: E402
import model as model_lib  # noqa: E402

ROOT = os.path.dirname(HERE)
DEFAULT_OUT = os.path.join(ROOT, "resources", "Kestrin3_onnx.tar.gz")
MODEL_VERSION = "calmora-kestrin3-1"


def config_text(h, meta):
    lines = [
        "[df]",
        f"sr = {dsp.SR}",
        f"fft_size = {dsp.FFT_SIZE}",
        f"hop_size = {dsp.HOP_SIZE}",
        f"nb_erb = {h.nb_erb}",
        f"nb_df = {h.nb_df}",
        f"min_nb_erb_freqs = {dsp.MIN_NB_ERB_FREQS}",
        f"df_order = {h.df_order}",
        f"df_lookahead = {dsp.LOOKAHEAD}",
        f"norm_tau = {dsp.NORM_TAU:g}",
        f"lsnr_max = {model_lib.GATE_MAX:g}",
        f"lsnr_min = {model_lib.GATE_MIN:g}",
        "pad_mode = output",
        "",
        "[kestrin]",
        f"conv_ch = {h.conv_ch}",
        f"conv_lookahead = {dsp.LOOKAHEAD}",
        f"df_order = {h.df_order}",
        f"df_lookahead = {dsp.LOOKAHEAD}",
        f"emb_dim = {h.nb_erb * h.conv_ch // 4}",
        f"erb_hidden = {h.erb_hidden}",
        f"df_hidden = {h.df_hidden}",
        f"df_cpath = {h.df_cpath}",
        f"lsnr_out_min = {model_lib.LSNR_MIN:g}",
        f"lsnr_out_max = {model_lib.LSNR_MAX:g}",
        "",
        "[train]",
        "model = kestrin3",
    ]
    for k in sorted(meta):
        lines.append(f"{k} = {meta[k]}")
    return "\n".join(lines) + "\n"


_FOLDABLE = {"Constant", "ConstantOfShape", "Concat", "Reshape", "Slice", "Transpose", "Cast",
             "Unsqueeze", "Squeeze", "Gather"}


def _fold_constants(m):
    """Evaluate the constant-only plumbing the exporter emits for padding amounts (chains of
    Constant/ConstantOfShape/Concat/Reshape/Slice/Transpose/Cast) so that every Pad reads a plain
    initializer: 'p frames before the time axis'.  Nodes that depend on Shape stay as they are."""
    from onnx import numpy_helper, helper
    import numpy as np
    g = m.graph
    vals = {}
    for n in g.node:
        if n.op_type == "Constant":
            vals[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    keep = []
    for n in g.node:
        ins = [i for i in n.input if i]
        if n.op_type not in _FOLDABLE or not all(i in vals for i in ins):
            keep.append(n)
            continue
        a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
        x = [vals[i] if i else None for i in n.input]
        op = n.op_type
        if op == "Constant":
            y = vals[n.output[0]]
        elif op == "ConstantOfShape":
            v = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
            y = np.full(tuple(int(d) for d in x[0]), v.reshape(-1)[0], dtype=v.dtype)
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "Reshape":
            shape = [int(d) for d in x[1]]
            shape = [x[0].shape[i] if d == 0 else d for i, d in enumerate(shape)]
            y = x[0].reshape(shape)
        elif op == "Slice":
            y = x[0]
            axes = list(x[3]) if len(x) > 3 and x[3] is not None else list(range(len(x[1])))
            steps = list(x[4]) if len(x) > 4 and x[4] is not None else [1] * len(axes)
            sl = [slice(None)] * y.ndim
            for st, en, ax, sp in zip(x[1], x[2], axes, steps):
                sl[int(ax)] = slice(int(st), int(max(min(en, 2**62), -2**62)), int(sp))
            y = y[tuple(sl)]
        elif op == "Transpose":
            y = np.transpose(x[0], a.get("perm"))
        elif op == "Cast":
            y = x[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[a["to"]])
        elif op == "Unsqueeze":
            y = x[0]
            for ax in sorted(a["axes"]):
                y = np.expand_dims(y, ax)
        elif op == "Squeeze":
            y = np.squeeze(x[0], axis=tuple(a["axes"])) if "axes" in a else np.squeeze(x[0])
        elif op == "Gather":
            y = np.take(x[0], x[1], axis=a.get("axis", 0))
        vals[n.output[0]] = np.array(y, order="C")  # keeps 0-D scalars 0-D
    used = set()
    for n in keep:
        used.update(i for i in n.input if i)
    used.update(o.name for o in g.output)
    existing = {i.name for i in g.initializer}
    new_inits = [numpy_helper.from_array(vals[name], name) for name in sorted(used)
                 if name in vals and name not in existing]
    for n in keep:
        if n.op_type == "Pad":
            while n.input and n.input[-1] == "":
                del n.input[-1]
    del g.node[:]
    g.node.extend(keep)
    g.initializer.extend(new_inits)


def _set_io_shapes(m, shapes):
    """Declare every graph output as [1, ..., S, ...] with the symbolic time axis named S."""
    for vi in list(m.graph.output):
        want = shapes[vi.name]
        dims = vi.type.tensor_type.shape.dim
        del dims[:]
        for d in want:
            dd = dims.add()
            if d == "S":
                dd.dim_param = "S"
            else:
                dd.dim_value = d
    for vi in list(m.graph.input):
        if vi.name in shapes:
            for dd, d in zip(vi.type.tensor_type.shape.dim, shapes[vi.name]):
                if d == "S":
                    dd.Clear()
                    dd.dim_param = "S"
    del m.graph.value_info[:]


def _onnx_bytes(module, args, in_names, out_names, time_axes, shapes):
    buf = io.BytesIO()
    dyn = {n: {ax: "S"} for n, ax in time_axes.items()}
    torch.onnx.export(module, args, buf, opset_version=12, input_names=in_names,
                      output_names=out_names, dynamic_axes=dyn, do_constant_folding=True,
                      training=torch.onnx.TrainingMode.EVAL)
    m = onnx.load_from_string(buf.getvalue())
    _fold_constants(m)
    _set_io_shapes(m, shapes)
    m.ir_version = 7
    m.producer_name = "calmora-training"
    m.producer_version = MODEL_VERSION
    onnx.checker.check_model(m)
    return m.SerializeToString()


def export_networks(net):
    """Returns {member name: bytes} of the three networks."""
    h = net.h
    net = net.eval()
    T = 4
    c = h.conv_ch
    emb_dim = h.nb_erb * c // 4
    feat_erb = torch.zeros(1, 1, T, h.nb_erb)
    feat_spec = torch.zeros(1, 2, T, h.nb_df)
    with torch.no_grad():
        e0, e1, e2, e3, emb, c0, lsnr = net.enc(feat_erb, feat_spec)
    assert emb.shape[-1] == emb_dim
    e = h.nb_erb
    d = h.nb_df
    shapes = {"feat_erb": [1, 1, "S", e], "feat_spec": [1, 2, "S", d],
              "e0": [1, c, "S", e], "e1": [1, c, "S", e // 2], "e2": [1, c, "S", e // 4],
              "e3": [1, c, "S", e // 4], "emb": [1, "S", emb_dim], "c0": [1, c, "S", d],
              "lsnr": [1, "S", 1], "m": [1, 1, "S", e], "coefs": [1, "S", d, 2 * h.df_order]}
    out = {}
    out["enc.onnx"] = _onnx_bytes(
        net.enc, (feat_erb, feat_spec), ["feat_erb", "feat_spec"],
        ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
        {"feat_erb": 2, "feat_spec": 2, "e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2,
         "lsnr": 1}, shapes)
    out["erb_dec.onnx"] = _onnx_bytes(
        net.erb_dec, (emb, e3, e2, e1, e0), ["emb", "e3", "e2", "e1", "e0"], ["m"],
        {"emb": 1, "e3": 2, "e2": 2, "e1": 2, "e0": 2, "m": 2}, shapes)
    out["df_dec.onnx"] = _onnx_bytes(
        net.df_dec, (emb, c0), ["emb", "c0"], ["coefs"], {"emb": 1, "c0": 2, "coefs": 1}, shapes)
    return out


def pack(members, out_path):
    """members: list of (name, bytes) in archive order. Writes the archive deterministically."""
    tar_buf = io.BytesIO()
    with tarfile.open(fileobj=tar_buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.type = tarfile.REGTYPE
            tar.addfile(info, io.BytesIO(data))
    gz_buf = io.BytesIO()
    with gzip.GzipFile(filename="Kestrin3_onnx.tar", mode="wb", fileobj=gz_buf, mtime=0,
                       compresslevel=9) as gz:
        gz.write(tar_buf.getvalue())
    data = gz_buf.getvalue()
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out_path)
    return len(data)


def load_net(checkpoint):
    torch.manual_seed(0)
    ck = torch.load(checkpoint, map_location="cpu") if checkpoint else None
    net = model_lib.Kestrin(model_lib.from_checkpoint_args(ck and ck.get("args")))
    meta = {"weights": "untrained (pass-through initialisation)", "steps": 0}
    if ck:
        net.load_state_dict(ck["model"])
        meta = {"weights": "trained", "steps": int(ck.get("step", 0))}
        if "seed" in ck:
            meta["seed"] = ck["seed"]
        if "averaged" in ck:  # average_checkpoints.py: the steps whose weights were averaged
            meta["averaged"] = ck["averaged"]
    return net, meta


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint", default=None)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--version", default=None, help="text of version.txt")
    args = ap.parse_args()
    torch.set_num_threads(1)
    net, meta = load_net(args.checkpoint)
    nets = export_networks(net)
    version = args.version or (MODEL_VERSION + ("" if args.checkpoint else "-untrained") +
                               f" steps={meta['steps']}" +
                               (f" averaged={len(meta['averaged'].split())}"
                                if "averaged" in meta else ""))
    members = [(n, nets[n]) for n in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx")]
    members.append(("config.ini", config_text(net.h, meta).encode("utf-8")))
    members.append(("version.txt", (version + "\n").encode("utf-8")))
    size = pack(members, args.out)
    for n, d in members:
        print(f"{n}: {len(d)} bytes")
    print(f"{args.out}: {size} bytes")


if __name__ == "__main__":
    main()
