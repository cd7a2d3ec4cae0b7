#!/usr/bin/python3
"""Averages the weights of several checkpoints of the same network (runs that share a starting
point, a few hundred steps apart): the mean of checkpoints that jitter around one optimum lies
closer to it than any one of them.
    average_checkpoints.py OUT IN [IN ...]

Every floating-point tensor of the model (weights, biases, batch-norm running statistics) is the
plain mean of the inputs'; integer tensors (batch-norm counters) and everything else (optimizer
moments, step, schedule) come from the last input, so training can resume from the result. The
steps that went into the mean are kept as "averaged" and written into the archive's config.ini by
export.py. An input that is itself such a mean counts as the checkpoints it averages, so the mean
of a mean of seven and seven more checkpoints is the mean of all fourteen. Inputs may come from
runs with different data or objectives, as long as the network is the same."""
import os
import sys

import torch


def average(paths):
    if len({os.path.realpath(p) for p in paths}) != len(paths):
        raise SystemExit("a checkpoint appears twice among the inputs")
    cks = [torch.load(p, map_location="cpu") for p in paths]
    last = cks[-1]
    keys = set(last["model"])
    size = (last.get("args") or {}).get("size")
    for p, ck in zip(paths, cks):
        same = all(ck["model"][k].shape == v.shape for k, v in last["model"].items()
                   if k in ck["model"])
        if set(ck["model"]) != keys or not same or (ck.get("args") or {}).get("size") != size:
            raise SystemExit(f"{p}: not the same network as {paths[-1]}")
    steps = [ck["averaged"].split() if ck.get("averaged") else [str(int(ck.get("step", 0)))]
             for ck in cks]
    weights = [len(s) for s in steps]
    total = sum(weights)
    model = {}
    for k, v in last["model"].items():
        if v.is_floating_point():
            acc = sum(w * ck["model"][k].float() for w, ck in zip(weights, cks))
            model[k] = (acc / total).to(v.dtype)
        else:
            model[k] = v
    out = dict(last)
    out["model"] = model
    # two arms of one run may each publish a checkpoint at the same step: the label lists both
    out["averaged"] = " ".join(sorted((x for s in steps for x in s), key=int))
    return out


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out = average(sys.argv[2:])
    dst = sys.argv[1]
    torch.save(out, dst + ".tmp")
    os.replace(dst + ".tmp", dst)
    print(f"{dst}: mean of steps {out['averaged']}")


if __name__ == "__main__":
    main()
