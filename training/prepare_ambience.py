#!/usr/bin/python3
"""Real noise of the kinds the model still handles worst (rain, water, street and traffic,
machines, household sounds, crowds without voices), from Debian 12 packages (fetched with
`apt-get download`, unpacked with `dpkg-deb -x`). For training only, like prepare_more.py: the
held-out validation keeps its own sources. Voices, music, jingles and synthesised blips are left
out, and so is anything recorded below 22.05 kHz or clipped hard.

Output under training/data/: ambience48k.f32 + ambience48k.json (items: package, name, category,
orig_rate, offset, length).

  openttd-opensfx    (opensfx.cat) field recordings, each credited in its title: trains, buses,
                     trucks, a level crossing, car and ship horns, aircraft, a helicopter, a
                     jackhammer, a chainsaw, a circular saw, a smithy, lift machinery, sparking,
                     steam, wind, bubbles, crashes, falling trees, a cash till, applause
  openclonk-data     (Sound.ocg) stereo rain, thunder, wind, a waterfall, splashes, drops,
                     boiling, birds, fire; a pumpjack, a steam engine, a furnace, a lift, a fan,
                     a sawmill, wheels turning, a lorry dumping; doors, hinges, chests, glass,
                     wood, metal and rock hits, steps, digging
  gcompris-qt-data   (sounds inside its .rcc files) canal lock (gates, water filling, lock),
                     harbour, rain in a garden, frogs in a pond in a storm, a factory noise, a
                     car engine, knocks, coins, a card, drips, bubbles, a helicopter, an eraser
                     and a brush
  megaglest-data     long ambience loops: rain, wind, day and night in forests, meadows and
                     deserts; water splashes; an anvil, chopping, mining, machines and catapults
                     moving, buildings falling
  minetest-data      water flowing, lava, fire, a furnace, mine carts rolling, footsteps on
                     water, grass, gravel, snow, doors, chests, glass breaking
  supertux-data      rain, thunder, a waterfall, splashes, fire, lava, a door
"""
import concurrent.futures as cf
import glob
import gzip
import hashlib
import os
import re
import struct
import sys

import numpy as np

import prepare_more
from prepare_extra import decode, fetch, write

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DEB = os.path.join(DATA, "debian4")
PACKAGES = ["openttd-opensfx", "openclonk-data", "gcompris-qt-data", "megaglest-data",
            "minetest-data", "supertux-data"]
MIN_RATE = 22050

# OpenSFX entries kept (index in opensfx.cat -> category); the others are jingles, beeps,
# morse, animal calls, a crowd's "oooh" and the toyland comedy sounds
OPENSFX = {
    2: "water", 3: "machines", 4: "street", 5: "street", 6: "street", 7: "street", 8: "machines",
    9: "machines", 10: "street", 11: "machines", 12: "machines", 13: "machines", 14: "street",
    15: "impacts", 16: "impacts", 17: "impacts", 18: "impacts", 19: "impacts", 20: "domestic",
    23: "street", 24: "machines", 25: "street", 26: "street", 27: "street", 28: "street",
    29: "crowd", 33: "machines", 35: "street", 39: "machines", 40: "machines", 46: "water",
    51: "water", 52: "wind", 54: "impacts", 55: "machines", 56: "machines", 57: "wind",
    59: "machines", 61: "machines", 65: "street", 69: "machines", 71: "street",
}

# GCompris resources kept (path inside the .rcc file -> category)
GCOMPRIS = {
    "canal_lock/resource/door_open.wav": "machines",
    "canal_lock/resource/door_close.wav": "machines",
    "canal_lock/resource/water_fill.wav": "water",
    "canal_lock/resource/lock.wav": "machines",
    "watercycle/resource/harbor1.wav": "water",
    "watercycle/resource/harbor2.wav": "water",
    "watercycle/resource/bubble.wav": "water",
    "clickgame/resource/drip.wav": "water",
    "core/resource/sounds/water.wav": "water",
    "memory-sound/resource/LRRain_in_garden_01_LA_cut.ogg": "rain",
    "memory-sound/resource/LRFrogsInPondDuringStormLACut.ogg": "rain",
    "memory-sound/resource/LRStartAndStopCarEngine1LACut.ogg": "street",
    "memory-sound/resource/LRTrain_slowing_down_01_LA_cut.ogg": "street",
    "railroad/resource/sounds/train.wav": "street",
    "traffic/resource/car.wav": "street",
    "guessnumber/resource/helicopter.wav": "machines",
    "memory-sound/resource/LRApplauses_1_LA_cut.ogg": "crowd",
    "memory-sound/resource/LRDoor_Open_2_LA.ogg": "domestic",
    "memory-sound/resource/LRObject_falling_01_LA.ogg": "domestic",
    "memory-sound/resource/LRObject_falling_02_LA.ogg": "domestic",
    "memory-sound/resource/LRHits_01_LA.ogg": "domestic",
    "money/resource/money1.wav": "domestic",
    "money/resource/money2.wav": "domestic",
    "memory/resource/card_flip.wav": "domestic",
    "erase/resource/eraser1.wav": "domestic",
    "erase/resource/eraser2.wav": "domestic",
    "redraw/resource/eraser.wav": "domestic",
    "redraw/resource/brush.wav": "domestic",
    "babymatch/resource/sound/drop.wav": "domestic",
    "align4_2players/resource/slide.wav": "domestic",
}
GCOMPRIS.update({f"memory-sound/resource/LRFactory_noise_0{i}_LA.ogg": "machines"
                 for i in range(1, 7)})

# first matching pattern (on the file's base name) gives the category
CATEGORIES = [
    (r"rain|thunder|storm", "rain"),
    (r"wind|gust", "wind"),
    (r"water|splash|bubble|swim|diving|boiling|sizzle", "water"),
    (r"cart|walk|fly|standing|machine|furnace|anvil|build|mine|harvest|pump|engine"
     r"|elevator|drilling|fan|sawmill|wheels|electrical|propeller|lorry|repair", "machines"),
    (r"door|chest|glass|break|hinge|creak|bucket", "domestic"),
    (r"day|night|desert|fire|lava|flame|birds|smoke", "nature"),
]
MEGAGLEST = ["tilesets/*/sounds/*.ogg", "tilesets/*/sounds/*.wav", "data/core/water_sounds/*.wav"]
MEGAGLEST_WORK = re.compile(r"^(anvil|catapult_walk|worker_build|worker_harvest_wood|worker_mine"
                            r"|technician_build|technician_mine|tech_building_fall"
                            r"|orni_fly|orni_standing|machine_walk|airship_fly)\d*\.(wav|ogg)$")
# OpenClonk's sound group: all but the voices, animals, interface sounds and weapons
OPENCLONK_SKIP = re.compile(r"^(Clonk\.ocg/Skin|Animals|UI|Objects\.ocg/Weapons)|Breathing|Munch"
                            r"|GroupAttack|Living|Organic|Fanfare")
SUPERTUX = ["rain.wav", "thunder.wav", "waterfall.wav", "splash.ogg", "splash.wav", "fire.ogg",
            "lava.wav", "door.wav"]
# animal calls and a voice among the ambience, a player's cry of pain, the menu's blips, and
# Minetest's many short digging and placing sounds (a third of its files, game cues)
SKIP = re.compile(r"wolf|hawk|rooster|owl|chicken|cow|good_morning|hell|select|ack\d|click"
                  r"|switch|beep|damage|_(dig|dug)[._]|place_node")


def category(path):
    return prepare_more.category(path, CATEGORIES)


def unpack_opensfx(root):
    """The kept entries of opensfx.cat (a table of offset, size; each entry a name and a WAV
    file) as files under root/extracted; returns [(path, name, category)]."""
    d = open(os.path.join(root, "usr/share/games/openttd/baseset/opensfx/opensfx.cat"), "rb").read()
    out_dir = os.path.join(root, "extracted")
    os.makedirs(out_dir, exist_ok=True)
    out = []
    for i, cat in sorted(OPENSFX.items()):
        off, size = struct.unpack("<II", d[8 * i:8 * i + 8])
        off &= 0x7fffffff
        ln = d[off]
        title = d[off + 1:off + 1 + ln].rstrip(b"\0").decode("utf-8", "replace")
        wav = d[off + 1 + ln:off + size]
        if wav[:4] != b"RIFF":
            continue
        path = os.path.join(out_dir, f"{i:02d}.wav")
        if not os.path.exists(path):
            open(path, "wb").write(wav)
        out.append((path, f"opensfx.cat/{i:02d} " + title.split(".")[0].strip('"'), cat))
    return out


def rcc_entries(path):
    """{name: bytes} of a Qt resource file (uncompressed entries only)."""
    d = open(path, "rb").read()
    if d[:4] != b"qres":
        return {}
    ver, tree, data, names = struct.unpack(">IIII", d[4:20])
    node = 14 if ver == 1 else 22
    out = {}

    def name(off):
        n = struct.unpack(">H", d[names + off:names + off + 2])[0]
        return d[names + off + 6:names + off + 6 + 2 * n].decode("utf-16-be")

    def walk(i, prefix):
        p = tree + i * node
        noff, flags = struct.unpack(">IH", d[p:p + 6])
        nm = name(noff) if i else ""
        if flags & 2:
            cnt, first = struct.unpack(">II", d[p + 6:p + 14])
            for c in range(first, first + cnt):
                walk(c, prefix + nm + "/" if i else "")
        elif not flags & 5:
            doff = struct.unpack(">I", d[p + 10:p + 14])[0]
            sz = struct.unpack(">I", d[data + doff:data + doff + 4])[0]
            out[prefix + nm] = d[data + doff + 4:data + doff + 4 + sz]

    walk(0, "")
    return out


def _unscramble(b):
    h = bytearray(c ^ 237 for c in b)
    for i in range(0, len(h) - 2, 3):
        h[i], h[i + 2] = h[i + 2], h[i]
    return bytes(h)


def ocg_entries(u, base=0, prefix="", out=None):
    """{path: bytes} of an (unpacked) OpenClonk group: a scrambled 204-byte header, a table of
    316-byte entries (name, packed, child group, size, offset), then the data; child groups
    nest."""
    out = {} if out is None else out
    h = _unscramble(u[base:base + 204])
    if not h.startswith(b"RedWolf Design GrpFolder"):
        raise ValueError("not a group")
    n = struct.unpack("<i", h[36:40])[0]
    table = base + 204
    data = table + 316 * n
    for k in range(n):
        e = u[table + 316 * k:table + 316 * (k + 1)]
        name = e[:260].split(b"\0")[0].decode("latin-1")
        _, child, size, _, off = struct.unpack("<iiiii", e[260:280])
        if child:
            ocg_entries(u, data + off, prefix + name + "/", out)
        else:
            out[prefix + name] = u[data + off:data + off + size]
    return out


def unpack_openclonk(root):
    """Sound.ocg (gzip with its first two bytes changed) as files under root/extracted."""
    raw = open(os.path.join(root, "usr/share/games/openclonk/Sound.ocg"), "rb").read()
    entries = ocg_entries(gzip.decompress(b"\x1f\x8b" + raw[2:]))
    out_dir = os.path.join(root, "extracted")
    os.makedirs(out_dir, exist_ok=True)
    out = []
    for nm, blob in sorted(entries.items()):
        if not nm.lower().endswith((".wav", ".ogg")) or OPENCLONK_SKIP.search(nm):
            continue
        path = os.path.join(out_dir, nm.replace(".ocg/", "_"))
        if not os.path.exists(path):
            open(path, "wb").write(blob)
        out.append((path, "Sound.ocg/" + nm, category(nm)))
    return out


def unpack_gcompris(root):
    out_dir = os.path.join(root, "extracted")
    os.makedirs(out_dir, exist_ok=True)
    out = []
    for f in sorted(glob.glob(os.path.join(root, "usr/share/gcompris-qt/rcc/*.rcc"))):
        for nm, blob in rcc_entries(f).items():
            key = nm.split("/activities/", 1)[-1].split("gcompris/src/", 1)[-1]
            if key not in GCOMPRIS:
                continue
            path = os.path.join(out_dir, key.replace("/", "_"))
            if not os.path.exists(path):
                open(path, "wb").write(blob)
            out.append((path, key, GCOMPRIS[key]))
    return out


def usable(path):
    """Recorded at MIN_RATE or more and not hard-clipped (at most 0.1 % of the samples at full
    scale once decoded)."""
    rate, x = decode(path)
    return rate >= MIN_RATE and x.size > 0 and np.mean(np.abs(x) > 0.99) <= 1e-3


def listing():
    found = []  # (package, name, category, path)
    base = os.path.join(DEB, "openttd-opensfx")
    found += [("openttd-opensfx", n, c, p) for p, n, c in unpack_opensfx(base)]
    base = os.path.join(DEB, "openclonk-data")
    found += [("openclonk-data", n, c, p) for p, n, c in unpack_openclonk(base)]
    base = os.path.join(DEB, "gcompris-qt-data")
    found += [("gcompris-qt-data", n, c, p) for p, n, c in unpack_gcompris(base)]
    base = os.path.join(DEB, "megaglest-data")
    mg = os.path.join(base, "usr/share/games/megaglest")
    files = [f for pat in MEGAGLEST for f in glob.glob(os.path.join(mg, pat))]
    files += [f for f in glob.glob(os.path.join(mg, "techs/megapack/**/*.*"), recursive=True)
              if MEGAGLEST_WORK.match(os.path.basename(f))]
    found += [("megaglest-data", os.path.relpath(f, base), category(f), f) for f in sorted(files)]
    base = os.path.join(DEB, "minetest-data")
    files = sorted(glob.glob(os.path.join(base, "usr/share/games/minetest/games/minetest_game/"
                                              "mods/*/sounds/*.ogg")))
    found += [("minetest-data", os.path.relpath(f, base), category(f), f) for f in files]
    base = os.path.join(DEB, "supertux-data")
    st = os.path.join(base, "usr/share/games/supertux2/sounds")
    found += [("supertux-data", os.path.relpath(os.path.join(st, f), base), category(f),
               os.path.join(st, f)) for f in SUPERTUX]
    items = []
    seen = set()
    for package, name, cat, path in found:
        if not os.path.exists(path) or SKIP.search(os.path.basename(name).lower()):
            continue
        digest = hashlib.md5(open(path, "rb").read()).hexdigest()
        if digest in seen:  # the same loop under several tilesets or mods
            continue
        seen.add(digest)
        items.append(dict(package=package, name=name, category=cat, path=path))
    with cf.ThreadPoolExecutor(max_workers=3) as pool:
        keep = list(pool.map(lambda it: usable(it["path"]), items))
    return [it for it, k in zip(items, keep) if k]


def main():
    fetch(DEB, PACKAGES)
    index = write(listing(), "ambience48k", workers=3)
    for key in ("category", "package"):
        sums = {}
        for r in index:
            sums[r[key]] = sums.get(r[key], 0) + r["length"]
        print(f"by {key}: " + ", ".join(f"{c} {n / 48000 / 60:.1f}" for c, n in sorted(sums.items())),
              flush=True)
    total = sum(r["length"] for r in index)
    print(f"{len(index)} files, {total / 48000 / 60:.1f} min", flush=True)


if __name__ == "__main__":
    sys.exit(main())
