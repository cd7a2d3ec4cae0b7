#!/usr/bin/python3
"""More real noise from Debian packages (fetched with `apt-get download`, unpacked with
`dpkg-deb -x`), split by whole source and category so that the held-out validation hears sources
no model was trained on.

Output under training/data/: extra48k.f32 + extra48k.json (items: package, name, category,
split train|heldout, orig_rate).

  lincity-ng-data        city sounds (traffic, industry, water, crowds, farms, mines, ...):
                         street, water and the industry/power/market/stadium sounds are held out;
                         the rest (mines, mills, windmills, schools, housing, farms, fire, ...)
                         is for training
  wesnoth-1.16-data      ambience (birds, campfire, night, ship, drums) and effects (weapons,
                         impacts, spells; vocal sounds left out): training
  extremetuxracer-data   sliding on snow, ice, grass, mud, rock, leaves: training
"""
import concurrent.futures as cf
import glob
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DEB = os.path.join(DATA, "debian2")
PACKAGES = ["lincity-ng-data", "wesnoth-1.16-data", "extremetuxracer-data"]

# lincity-ng sound name prefix -> (category, held out)
LINCITY = [
    ("Trafic", "street", True), ("DirtTrack", "street", True), ("RailTrain", "street", True),
    ("Water", "water", True), ("Harbor", "water", True), ("ParklandLake", "water", True),
    ("IndustryHigh", "machines", True), ("IndustryLight", "machines", True),
    ("PowerCoal", "machines", True), ("Substation", "machines", True),
    ("SportsCroud", "babble", True), ("Market", "babble", True),
    ("CoalMine", "machines", False), ("OreMine", "machines", False), ("Mill", "machines", False),
    ("WindMill", "machines", False), ("Blacksmith", "machines", False),
    ("Recycle", "machines", False), ("Pottery", "machines", False), ("Rocket", "machines", False),
    ("PowerSolar", "machines", False), ("PowerLine", "machines", False), ("Build", "machines", False),
    ("Raze", "machines", False), ("Tip", "machines", False), ("Monument", "machines", False),
    ("School", "babble", False), ("University", "babble", False), ("Residential", "babble", False),
    ("Shanty", "babble", False), ("Commune", "babble", False), ("Health", "babble", False),
    ("Green", "nature", False), ("Farm", "nature", False), ("OrganicFarm", "nature", False),
    ("ParklandPlane", "nature", False), ("Fire", "domestic", False),
    ("Window", "domestic", False), ("Click", "domestic", False),
]
VOCAL = ("die", "hit", "laugh", "groan", "wail", "ugg", "shriek", "growl", "hiss", "chat",
         "human", "fanfare", "horn")


def fetch(deb_dir=DEB, packages=PACKAGES):
    """Downloads each package once into deb_dir and unpacks it into deb_dir/<package>."""
    os.makedirs(deb_dir, exist_ok=True)
    for p in packages:
        if not glob.glob(os.path.join(deb_dir, p + "_*.deb")):
            subprocess.run(["apt-get", "download", p], cwd=deb_dir, check=True)
        root = os.path.join(deb_dir, p)
        if not os.path.isdir(root):
            deb = glob.glob(os.path.join(deb_dir, p + "_*.deb"))[0]
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)


def listing():
    items = []
    for f in sorted(glob.glob(os.path.join(DEB, "lincity-ng-data/usr/share/games/lincity-ng/sounds/*.wav"))):
        name = os.path.basename(f)[:-4]
        # longest matching prefix decides (Fire vs FireStation, Mill vs WindMill)
        best = max((p for p in LINCITY if name.startswith(p[0])), key=lambda p: len(p[0]),
                   default=None)
        if best is None:
            continue
        items.append(dict(package="lincity-ng-data", name=name, category=best[1],
                          split="heldout" if best[2] else "train", path=f))
    wes = os.path.join(DEB, "wesnoth-1.16-data/usr/share/games/wesnoth/1.16/data/core/sounds")
    for f in sorted(glob.glob(os.path.join(wes, "ambient/*.ogg"))):
        items.append(dict(package="wesnoth-1.16-data", name="ambient/" + os.path.basename(f),
                          category="nature", split="train", path=f))
    for f in sorted(glob.glob(os.path.join(wes, "*.ogg")) + glob.glob(os.path.join(wes, "*.wav"))):
        base = os.path.basename(f)
        if any(v in base for v in VOCAL):
            continue
        items.append(dict(package="wesnoth-1.16-data", name=base, category="impacts",
                          split="train", path=f))
    for f in sorted(glob.glob(os.path.join(DEB, "extremetuxracer-data/usr/share/games/etr/sounds/*.wav"))):
        items.append(dict(package="extremetuxracer-data", name=os.path.basename(f),
                          category="impacts", split="train", path=f))
    return items


def decode(path):
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-ac", "1", "-ar",
                        "48000", "-af", "aresample=resampler=soxr", "-f", "f32le", "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rate = 0
    for line in r.stderr.decode("utf-8", "replace").splitlines():
        if "Audio:" in line and " Hz" in line and rate == 0:
            try:
                rate = int(line.split(" Hz")[0].rsplit(" ", 1)[1])
            except ValueError:
                pass
    return rate, np.frombuffer(r.stdout, dtype=np.float32)


def write(items, name, workers=2):
    """Decodes items (dicts with a "path") into data/<name>.f32 (48 kHz float, one after the
    other; silent or shorter than 0.1 s left out) and returns the index rows, written to
    data/<name>.json."""
    index = []
    offset = 0
    with open(os.path.join(DATA, name + ".f32.tmp"), "wb") as f, \
            cf.ThreadPoolExecutor(max_workers=workers) as pool:
        for it, (rate, x) in zip(items, pool.map(lambda it: decode(it["path"]), items)):
            if x.size < 4800 or np.sqrt(np.mean(x ** 2)) < 1e-4:
                continue
            x = np.clip(x, -1, 1).astype(np.float32)
            f.write(x.tobytes())
            row = {k: v for k, v in it.items() if k != "path"}
            row.update(orig_rate=rate, offset=offset, length=int(x.size))
            offset += x.size
            index.append(row)
    os.replace(os.path.join(DATA, name + ".f32.tmp"), os.path.join(DATA, name + ".f32"))
    with open(os.path.join(DATA, name + ".json"), "w") as f:
        json.dump({"rate": 48000, "items": index}, f)
    return index


def main():
    fetch()
    index = write(listing(), "extra48k")
    for split in ("train", "heldout"):
        sel = [r for r in index if r["split"] == split]
        print(f"{split}: {len(sel)} files, {sum(r['length'] for r in sel) / 48000 / 60:.1f} min",
              flush=True)


if __name__ == "__main__":
    sys.exit(main())
