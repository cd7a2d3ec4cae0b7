#!/usr/bin/python3
"""Copies a training checkpoint for the repository: model weights in float32, the optimizer's
moment estimates in bfloat16 (they are loaded back as float32 when training resumes), so that a
later run can continue where this one stopped. bfloat16 keeps float32's range: the second moments
lie around 1e-14, far below float16's smallest value, and would be stored as zeros there.
    slim_checkpoint.py work/ckpt_last.pt checkpoints/kestrin3_last.pt"""
import os
import sys

import torch


def slim(src, dst):
    ck = torch.load(src, map_location="cpu")
    opt = ck["optimizer"]
    for st in opt["state"].values():
        for k, v in list(st.items()):
            if torch.is_tensor(v) and v.is_floating_point() and v.dim() > 0:
                st[k] = v.to(torch.bfloat16)
    # of the run's arguments only the network's size is kept: export, evaluation and a resumed
    # run rebuild the network from it
    size = (ck.pop("args", None) or {}).get("size")
    if size is not None:
        ck["args"] = {"size": size}
    torch.save(ck, dst + ".tmp")
    os.replace(dst + ".tmp", dst)


def main():
    slim(sys.argv[1], sys.argv[2])


if __name__ == "__main__":
    main()
