#!/usr/bin/python3
"""List the operator types of the three networks in an archive and check them against the set
that the product's streaming engine supports; also checks IR/opset versions and the names and
shapes of every input and output.  Exit status 1 on any violation.

    /usr/bin/python3 training/opcheck.py [resources/Kestrin3_onnx.tar.gz]
"""
import collections
import configparser
import gzip
import io
import os
import sys
import tarfile

import onnx

ALLOWED = {
    "Conv", "ConvTranspose", "GRU", "MatMul", "Gemm", "Add", "Sub", "Mul", "Div", "Relu",
    "Sigmoid", "Tanh", "BatchNormalization", "Pad", "Transpose", "Reshape", "Squeeze",
    "Unsqueeze", "Identity", "Flatten",
    # shape plumbing that folds once the time axis is fixed to one frame
    "Shape", "Gather", "Concat", "Constant", "ConstantOfShape", "Slice", "Cast", "Expand",
    "Split",
}

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def expected(cfg):
    e = int(cfg["df"]["nb_erb"])
    d = int(cfg["df"]["nb_df"])
    c = int(cfg["kestrin"]["conv_ch"])
    k = int(cfg["df"]["df_order"])
    emb = ["B", "S", e * c // 4]
    return {
        "enc.onnx": ([("feat_erb", ["B", 1, "S", e]), ("feat_spec", ["B", 2, "S", d])],
                     [("e0", ["B", c, "S", e]), ("e1", ["B", c, "S", e // 2]),
                      ("e2", ["B", c, "S", e // 4]), ("e3", ["B", c, "S", e // 4]),
                      ("emb", emb), ("c0", ["B", c, "S", d]), ("lsnr", ["B", "S", 1])]),
        "erb_dec.onnx": ([("emb", emb), ("e3", ["B", c, "S", e // 4]),
                          ("e2", ["B", c, "S", e // 4]), ("e1", ["B", c, "S", e // 2]),
                          ("e0", ["B", c, "S", e])],
                         [("m", ["B", 1, "S", e])]),
        "df_dec.onnx": ([("emb", emb), ("c0", ["B", c, "S", d])],
                        [("coefs", ["B", "S", d, 2 * k])]),
    }


def dims(vi):
    out = []
    for d in vi.type.tensor_type.shape.dim:
        out.append(d.dim_value if d.HasField("dim_value") else d.dim_param)
    return out


def check_shape(got, want):
    if len(got) != len(want):
        return False
    for g, w in zip(got, want):
        if w == "B":
            if g not in (1, "B"):
                return False
        elif w == "S":
            if not isinstance(g, str):
                return False
        elif g != w:
            return False
    return True


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "resources",
                                                               "Kestrin3_onnx.tar.gz")
    raw = open(path, "rb").read()
    errors = []
    with gzip.GzipFile(fileobj=io.BytesIO(raw)) as gz:
        tar_bytes = gz.read()
    # gzip FNAME field
    flg = raw[3]
    if flg & 0x08:
        end = raw.index(b"\0", 10)
        fname = raw[10:end].decode("latin-1")
        if fname != "Kestrin3_onnx.tar":
            errors.append(f"gzip name {fname!r}")
    else:
        errors.append("gzip header has no file name")
    members = {}
    with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
        for m in tar.getmembers():
            members[m.name] = tar.extractfile(m).read()
    print("members:", ", ".join(f"{k} ({len(v)} B)" for k, v in members.items()))
    cfg = configparser.ConfigParser()
    cfg.read_string(members["config.ini"].decode("utf-8"))
    if cfg["train"]["model"] != "kestrin3":
        errors.append("model type")
    print("version:", members.get("version.txt", b"(none)").decode("utf-8").strip())
    total = collections.Counter()
    for name, (ins, outs) in expected(cfg).items():
        m = onnx.load_from_string(members[name])
        onnx.checker.check_model(m)
        opset = [o.version for o in m.opset_import if o.domain in ("", "ai.onnx")]
        if m.ir_version != 7 or opset != [12]:
            errors.append(f"{name}: ir {m.ir_version} opset {opset}")
        init_names = {i.name for i in m.graph.initializer}
        gin = [i for i in m.graph.input if i.name not in init_names]
        if [i.name for i in gin] != [n for n, _ in ins]:
            errors.append(f"{name}: inputs {[i.name for i in gin]}")
        if [o.name for o in m.graph.output] != [n for n, _ in outs]:
            errors.append(f"{name}: outputs {[o.name for o in m.graph.output]}")
        for vi, (n, want) in list(zip(gin, ins)) + list(zip(m.graph.output, outs)):
            if not check_shape(dims(vi), want):
                errors.append(f"{name}: {n} has shape {dims(vi)}, want {want}")
        ops = collections.Counter(n.op_type for n in m.graph.node)
        total.update(ops)
        for n in m.graph.node:
            if n.op_type == "GRU":
                lbr = [a.i for a in n.attribute if a.name == "linear_before_reset"]
                if lbr != [1]:
                    errors.append(f"{name}: GRU {n.name} linear_before_reset {lbr}")
        bad = sorted(set(ops) - ALLOWED)
        if bad:
            errors.append(f"{name}: unsupported operators {bad}")
        nparams = sum(int(__import__('numpy').prod(i.dims)) for i in m.graph.initializer)
        print(f"{name}: {nparams} weights; ops " +
              ", ".join(f"{k}x{v}" for k, v in sorted(ops.items())))
    print("operator types:", " ".join(sorted(total)))
    for e in errors:
        print("ERROR:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
