#!/usr/bin/env python3
"""Puts the throw benchmark's cases side by side: each case's time per throw as
a ratio to the run without the library; then the origin library's cases as
a ratio to the throw capture alone. Arguments: JSON outputs of throw_bench
run without the library, with it loaded but not hooking, hooking (cases off
and on), with the origin library alone and with both, any number of rounds
of each. A case's figure is
its fastest run: on a shared machine the other load only ever adds time."""
import json
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

runs = {}  # (case, where, depth) -> CPU ns of every run
for path in sys.argv[1:]:
    with open(path) as f:
        for run in json.load(f)["benchmarks"]:
            if run.get("run_type") == "aggregate":
                continue
            case, where, depth = run["run_name"].split("/")
            runs.setdefault((case, where, int(depth)), []).append(
                run["cpu_time"] * TO_NS[run["time_unit"]])
figures = {key: min(times) for key, times in runs.items()}
count = min(len(times) for times in runs.values())

print("\nThrow with its catch: CPU time per throw (fastest of %d runs), and each"
      " case's ratio to the program without the library" % count)
print("%-5s %6s %12s %12s %12s %12s" % ("catch", "depth", "no library", "loaded", "switch off", "switch on"))
for where in ["near", "far"]:
    for depth in sorted({key[2] for key in figures if key[1] == where}):
        base = figures.get(("none", where, depth))
        cells = []
        for case in ["none", "loaded", "off", "on"]:
            time = figures.get((case, where, depth))
            if time is None or base is None:
                cells.append("-")
            elif case == "none":
                cells.append("%.0f ns" % time)
            else:
                cells.append("%.2fx" % (time / base))
        print("%-5s %6d %12s %12s %12s %12s" % (where, depth, *cells))
print("loaded: the library is mapped, but libstdc++'s __cxa_throw comes first and"
      " is called directly; the switch-off column against it is the hook's own cost.")

if any(key[0] in ("origin", "both") for key in figures):
    print("\nThe origin library: CPU time per throw as a ratio to the throw capture alone"
          " (switch on); goal for both at depth 50: at most 1.30x")
    print("%-5s %6s %12s %12s %12s" % ("catch", "depth", "capture", "origin", "both"))
    for where in ["near", "far"]:
        for depth in sorted({key[2] for key in figures if key[1] == where}):
            base = figures.get(("on", where, depth))
            cells = []
            for case in ["on", "origin", "both"]:
                time = figures.get((case, where, depth))
                if time is None or base is None:
                    cells.append("-")
                elif case == "on":
                    cells.append("%.0f ns" % time)
                else:
                    cells.append("%.2fx" % (time / base))
            print("%-5s %6d %12s %12s %12s" % (where, depth, *cells))

if any(key[0] == "profile" for key in figures):
    print("\nThe exception profile: CPU time per throw as a ratio to the program without"
          " any library; goal near at depth 50: at most 1.25x")
    print("%-5s %6d %12s %12s".replace("%6d", "%6s") % ("catch", "depth", "no library", "profile"))
    for where in ["near", "far"]:
        for depth in sorted({key[2] for key in figures if key[1] == where}):
            base = figures.get(("none", where, depth))
            time = figures.get(("profile", where, depth))
            cells = ["-" if base is None else "%.0f ns" % base,
                     "-" if time is None or base is None else "%.2fx" % (time / base)]
            print("%-5s %6d %12s %12s" % (where, depth, *cells))
