#!/usr/bin/python3
"""Draws the training curves from a train.log as a small self-contained SVG (no plotting
library needed):  plot_log.py work/train.log OUT.svg
Left: training loss (spectral magnitude + complex terms, 100-step means) per step; right: the
validation SI-SDR improvement in dB."""
import re
import sys


def series(path):
    train, val = [], []
    for line in open(path):
        m = re.match(r"step (\d+) mag ([\d.e-]+) cplx ([\d.e-]+) lsnr ([\d.e-]+)", line)
        if m:
            train.append((int(m.group(1)), float(m.group(2)) + float(m.group(3))))
        m = re.match(r"val step (\d+) loss ([\d.e-]+) lsnr ([\d.e-]+) si_sdr_impr ([-\d.e]+)", line)
        if m:
            val.append((int(m.group(1)), float(m.group(4))))
    # Smooth the training loss over windows of 10 log lines.
    sm = []
    for i in range(0, len(train), 10):
        chunk = train[i:i + 10]
        sm.append((chunk[-1][0], sum(v for _, v in chunk) / len(chunk)))
    return sm, val


def panel(points, x0, title, ylabel, w=420, h=260):
    out = [f'<g transform="translate({x0},0)">',
           f'<text x="{w / 2}" y="18" text-anchor="middle" font-size="14">{title}</text>']
    if len(points) < 2:
        out.append("</g>")
        return out
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    lo, hi = min(ys), max(ys)
    if hi == lo:
        hi = lo + 1
    L, R, T, B = 60, w - 10, 30, h - 40

    def px(x):
        return L + (x - xs[0]) / max(1, xs[-1] - xs[0]) * (R - L)

    def py(y):
        return B - (y - lo) / (hi - lo) * (B - T)

    out.append(f'<rect x="{L}" y="{T}" width="{R - L}" height="{B - T}" fill="none" stroke="#999"/>')
    path = " ".join(f"{'M' if i == 0 else 'L'}{px(x):.1f},{py(y):.1f}" for i, (x, y) in enumerate(points))
    out.append(f'<path d="{path}" fill="none" stroke="#1f6fb4" stroke-width="1.5"/>')
    for v in (lo, (lo + hi) / 2, hi):
        out.append(f'<text x="{L - 4}" y="{py(v) + 4:.1f}" text-anchor="end" font-size="10">{v:.4g}</text>')
    for v in (xs[0], (xs[0] + xs[-1]) // 2, xs[-1]):
        out.append(f'<text x="{px(v):.1f}" y="{B + 14}" text-anchor="middle" font-size="10">{v}</text>')
    out.append(f'<text x="{(L + R) / 2}" y="{h - 8}" text-anchor="middle" font-size="11">step</text>')
    out.append(f'<text x="12" y="{(T + B) / 2}" font-size="11" transform="rotate(-90 12 {(T + B) / 2})" '
               f'text-anchor="middle">{ylabel}</text>')
    out.append("</g>")
    return out


def main():
    train, val = series(sys.argv[1])
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="860" height="270" '
             'font-family="sans-serif">', '<rect width="860" height="270" fill="white"/>']
    parts += panel(train, 0, "training loss", "loss")
    parts += panel(val, 430, "validation SI-SDR improvement", "dB")
    parts.append("</svg>")
    open(sys.argv[2], "w").write("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
