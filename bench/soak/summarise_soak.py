#!/usr/bin/env python3
"""Summarises a soak run of bench/soak/run_soak.sh from its OUT_DIR (faults.log, driver.log).

For every fault: whether it stopped the engine (a stop within 5 s) and when the driver had
started it again; the time until sound flows from "Calmora Microphone" again (the first voiced
burst, they come every 0.5 s, after the restart, or after the fault when the engine ran on); and
the median latency over the 20 s after that, beside the run's steady median. Then crashes,
underruns, backlog splices, the DSP thread's CPU, and the driver's threads, descriptors and
resident memory at the start and at the end.
"""
import statistics
import sys
from pathlib import Path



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
    print(f"{'fault':<16} {'detail':<22} {'restart (s)':>11} {'sound (s)':>10} "
          f"{'latency after (ms)':>19}")
    recoveries = []
    for t, kind, rest in faults:
        if kind not in kinds:
            continue
        stops = [st for st, k, r in driver if k == "stop" and t <= st <= t + 5.0]
        restart = float("nan")
        note = ""
        resumed = t
        if stops:
            starts = [st for st, k, r in driver
                      if k == "start" and r.startswith("ok") and stops[-1] <= st <= t + 60.0]
            if starts:
                restart = starts[0] - t
                resumed = starts[0]
            else:
                note = "engine not running again within 60 s"
        if kind == "server-restart":
            ready = [ft for ft, k, _ in faults if k == "server-ready" and ft >= t]
            if ready:
                note += f"server ready after {ready[0] - t:.2f} s"
        after_fault = [o for o in onsets if resumed < o <= t + 60.0]
        recovered = after_fault[0] - t if after_fault else float("nan")
        if not after_fault:
            note += " no sound within 60 s"
        base = t + (recovered if recovered == recovered else 0.0)
        after = [ms for lt, ms in latencies if base + 1.0 <= lt <= base + 21.0]
        lat = f"{statistics.median(after):.1f}" if after else "-"
        recoveries.append(recovered)
        shown = f"{restart:.2f}" if restart == restart else "-"
        print(f"{kind:<16} {rest[:22]:<22} {shown:>11} {recovered:>10.2f} {lat:>19} {note}")
    finite = [r for r in recoveries if r == r]
    if finite:
        print(f"\nsound again: worst {max(finite):.2f} s, median {statistics.median(finite):.2f} s "
              f"over {len(finite)} faults ({len(recoveries) - len(finite)} without sound)")
    for kind in kinds:
        times = [r for (k, r) in zip([k for _, k, _ in faults if k in kinds], recoveries)
                 if k == kind and r == r]
        if times:
            print(f"  {kind:<16} worst {max(times):6.2f} s, median {statistics.median(times):6.2f} s"
                  f" ({len(times)} faults)")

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
