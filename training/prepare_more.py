#!/usr/bin/python3
"""Still more real noise for training, from simulator and game packages of Debian 12 (fetched with
`apt-get download`, unpacked with `dpkg-deb -x`). Everything here is for training: the held-out
validation keeps its own sources (prepare_extra.py, make_heldout.py), none of them from these
packages. Voices (cockpit call-outs, checklists, announcers, taverns, chat) are left out.

Output under training/data/: more48k.f32 + more48k.json (items: package, name, category,
orig_rate, offset, length).

  flightgear-data-base   rain on the windshield, thunder, wind, water, tyres rolling and
                         screeching, piston, turbine and rotor engines, cockpit mechanics
  redeclipse-data        ambience: wind, storm rain, creeks, rivers, waterfalls, distant cars,
                         forest, crickets, fire, machine rooms, hum
  torcs-data             car engines, skids, crashes, road noise
  widelands-data         birds and other animals, crafts (saw, smithy, mill, farm, woodcutting)
"""
import glob
import os
import re
import sys

from prepare_extra import fetch, write

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
DEB = os.path.join(DATA, "debian3")
PACKAGES = ["flightgear-data-base", "redeclipse-data", "torcs-data", "widelands-data"]

# first matching pattern (on the file's base name) gives the category
CATEGORIES = [
    (r"rain|thunder|storm", "rain"),
    (r"wind|blade_vortex", "wind"),
    (r"water|wave|creek|river|waterfall|cavedrip|vapour|fisher", "water"),
    (r"distant_cars|tires|tyres|rattleroll|(?<!lava)rumble|road|skid|squeal", "street"),
    (r"bird|crickets|cycadas|forest|frog|wolf|coyote|boar|moose|stag|duck|wasp", "nature"),
    (r"engine|exhaust|turbine|turbo|jet|prop|rotor|helicopter|starter|fan|whine|machine|hum"
     r"|pneumatic|electro|lava|criticalcore|avionics|gyro|flaps|mill|saw|backfire|gear", "machines"),
]
SKIP = re.compile(r"checklist|cough|mk-viii|tcas|flarm|vario|jumppad|teleport|wakawaka|switch"
                  r"|lobby|message|click|tavern|beep")


def category(path, categories=CATEGORIES):
    """The category of the first pattern that matches the file's base name, else "impacts"."""
    base = os.path.basename(path).lower()
    for pattern, cat in categories:
        if re.search(pattern, base):
            return cat
    return "impacts"


def listing():
    roots = {
        "flightgear-data-base": ["usr/share/games/flightgear/Sounds/*.wav",
                                 "usr/share/games/flightgear/Aircraft/c172p/Sounds/*.wav"],
        "redeclipse-data": ["usr/share/games/redeclipse/data/sounds/ambience/*.ogg",
                            "usr/share/games/redeclipse/data/sounds/ambience/morph/*.ogg"],
        "torcs-data": ["usr/share/games/torcs/data/sound/*.wav"],
        "widelands-data": ["usr/share/games/widelands/data/sound/**/*.ogg"],
    }
    items = []
    for package, patterns in roots.items():
        base = os.path.join(DEB, package)
        for pattern in patterns:
            for f in sorted(glob.glob(os.path.join(base, pattern), recursive=True)):
                rel = os.path.relpath(f, base)
                if SKIP.search(rel.lower()):
                    continue
                items.append(dict(package=package, name=rel, category=category(f), path=f))
    return items


def main():
    fetch(DEB, PACKAGES)
    index = write(listing(), "more48k", workers=4)
    cats = {}
    for r in index:
        cats[r["category"]] = cats.get(r["category"], 0) + r["length"]
    total = sum(cats.values())
    print(f"{len(index)} files, {total / 48000 / 60:.1f} min; "
          + ", ".join(f"{c} {n / 48000 / 60:.1f}" for c, n in sorted(cats.items())), flush=True)


if __name__ == "__main__":
    sys.exit(main())
