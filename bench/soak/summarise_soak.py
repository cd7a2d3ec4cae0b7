#!/usr/bin/env python3
"""Summarises a soak run of bench/soak/run_soak.sh from its OUT_DIR (faults.log, driver.log).

For every fault: the time until the voiced bursts flow from "Calmora Microphone" again (the
first burst after the fault that begins a regular run: it and the next two each follow within
0.75 s of the one before; the bursts come every 0.5 s, so an undisturbed path reads 0 to 0.5 s),
the time until the driver's engine had started again when the fault stopped it, and the median
latency over the 20 s after the recovery, beside the run's steady median. Then crashes,
underruns, backlog splices, the DSP thread's CPU, and the driver's threads, descriptors and
resident memory at the start and at the end.
"""
import statistics
import sys
from pathlib import Path

REGULAR_S = 0.75


def read(path):
    rows = []
    if not path.exists():
        return rows
    for line in path.read_text().splitlines():
        parts = line.split(" ", 2)
        if len(parts) >= 2:
            try:
                rows.append((float(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""))
            except ValueError:
                pass
    return rows


def quantile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    rank = max(1, int(-(-q * len(values) // 1)))
    return values[min(len(values), rank) - 1]


def stats_fields(text):
    fields = {}
    for item in text.split():
        if "=" in item:
            key, value = item.split("=", 1)
            fields[key] = value
    return fields


def main():
    out = Path(sys.argv[1])
    faults = read(out / "faults.log")
    driver = read(out / "driver.log")
    onsets = sorted(t for t, kind, _ in driver if kind == "onset")
    latencies = [(t, float(rest)) for t, kind, rest in driver if kind == "latency"]
    steady = [ms for _, ms in latencies]
    print(f"run: {len(onsets)} click onsets through \"Calmora Microphone\", "
          f"{len(latencies)} latencies measured")
    if steady:
        print(f"latency over the whole run: median {statistics.median(steady):.1f} ms, "
              f"p95 {quantile(steady, 0.95):.1f} ms")

    crashes = [rest for _, kind, rest in faults if kind == "crash"]
    print(f"crashes: {len(crashes)} {' '.join(crashes)}")

    kinds = ("unplug", "replug", "default-input", "mic44b-plug", "mic44b-unplug",
             "server-restart")
    print()
    print(f"{'fault':<16} {'detail':<22} {'sound (s)':>10} {'latency after (ms)':>19}")
    recoveries = []
    for t, kind, rest in faults:
        if kind not in kinds:
            continue
        window = [o for o in onsets if t < o <= t + 60.0]
        recovered = float("nan")
        note = "no regular bursts within 60 s"
        for i in range(len(window) - 2):
            if window[i + 1] - window[i] <= REGULAR_S and window[i + 2] - window[i + 1] <= REGULAR_S:
                recovered = window[i] - t
                note = ""
                break
        stops = [st for st, k, r in driver if k == "stop" and t <= st <= t + 5.0]
        if stops:
            starts = [st for st, k, r in driver if k == "start" and r.startswith("ok")
                      and st >= stops[-1]]
            note += f" engine stopped, running again after {starts[0] - t:.2f} s" if starts \
                else " engine stopped, not running again"
        base = t + (recovered if recovered == recovered else 0.0)
        after = [ms for lt, ms in latencies if base + 1.0 <= lt <= base + 21.0]
        lat = f"{statistics.median(after):.1f}" if after else "-"
        recoveries.append(recovered)
        print(f"{kind:<16} {rest[:22]:<22} {recovered:>10.2f} {lat:>19} {note}")
    finite = [r for r in recoveries if r == r]
    if finite:
        print(f"\nrecovery: worst {max(finite):.2f} s, median {statistics.median(finite):.2f} s "
              f"over {len(finite)} faults ({len(recoveries) - len(finite)} without sound)")

    samples = [(t, stats_fields(rest)) for t, kind, rest in driver if kind == "stats"]
    if samples:
        first_t = samples[0][0]
        settled = [s for s in samples if s[0] >= first_t + 30.0] or samples
        start, end = settled[0][1], samples[-1][1]
        dsp = [float(f["dsp_cpu"]) for _, f in samples
               if f.get("processing") == "1" and float(f.get("dsp_cpu", -1)) >= 0]
        loads = [float(f["load"]) for _, f in samples if "load" in f]
        print()
        print(f"threads: start {start.get('threads')}, end {end.get('threads')}, max "
              f"{max(int(f.get('threads', 0)) for _, f in samples)}")
        print(f"fds: start {start.get('fds')}, end {end.get('fds')}, max "
              f"{max(int(f.get('fds', 0)) for _, f in samples)}")
        print(f"rss: start {start.get('rss')}, end {end.get('rss')}")
        print(f"underruns (since the last driver start): {end.get('underruns')}")
        splices = [int(f.get("splices", 0)) for _, f in samples]
        print(f"backlog splices: {sum(b for a, b in zip([0] + splices, splices) if b < a) + splices[-1]}"
              " (summed over engine starts)")
        if dsp:
            print(f"DSP thread: median {statistics.median(dsp):.2f} % of a core, "
                  f"p95 {quantile(dsp, 0.95):.2f} %")
        if loads:
            print(f"load average: mean {statistics.mean(loads):.1f}, max {max(loads):.1f}")


if __name__ == "__main__":
    main()
