#!/usr/bin/env python3
"""Draws the benchmark's results: µs per entry against entries.

One panel per direction (unpack, pack), one line each for decls, decls on
one core, tar and the floor, entries on a log scale. It reads the results
bench/run.py writes (--results, by default build/bench/results.json) and
writes an SVG; bench/run.py --plot FILE.svg calls it after its run. The
same results give the same bytes (no date, fixed ids).

It needs matplotlib (Debian: python3-matplotlib), which bench/run.py
installs when it is missing.

Usage: python3 bench/plot.py RESULTS.json FILE.svg
"""

import json
import sys

# What is drawn, in this order: the name in the results, and its label.
LINES = (
    ("decls", "decls, with its worker threads"),
    ("decls-1c", "decls on one core"),
    ("tar", "tar"),
    ("floor", "floor (the system calls alone)"),
)


def plot(results, path):
    try:
        import matplotlib
    except ImportError:
        raise SystemExit("plot: no matplotlib in %s (Debian: "
                         "python3-matplotlib, for /usr/bin/python3)" %
                         sys.executable)
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    matplotlib.rcParams["svg.hashsalt"] = "decls-bench"
    sizes = sorted(int(s) for s in results["sizes"])
    fig, panels = plt.subplots(1, 2, figsize=(9.0, 3.8))
    for panel, direction in zip(panels, ("unpack", "pack")):
        # A case left out of the run (--cases) leaves its panel empty.
        rows = [r for s in sizes for r in results["sizes"][str(s)]
                if r["direction"] == direction]
        if len(rows) != len(sizes):
            rows = []
        for name, label in LINES:
            if not rows or not all(name in row for row in rows):
                continue
            panel.plot(sizes, [row[name] for row in rows], marker="o",
                       label=label)
        panel.set_title(direction)
        panel.set_xscale("log")
        panel.set_xticks(sizes)
        panel.xaxis.set_major_formatter(
            FuncFormatter(lambda x, _: "{:,}".format(int(x))))
        panel.xaxis.set_minor_formatter(FuncFormatter(lambda x, _: ""))
        panel.set_xlabel("entries")
        panel.set_ylim(bottom=0)
        panel.grid(True, alpha=0.3)
    panels[0].set_ylabel("µs per entry")
    panels[1].legend(loc="best", fontsize="small")
    fig.suptitle("decls against tar and the floor: %d cores, medians of %d "
                 "rounds" % (results["cores"], results["rounds"]),
                 fontsize="medium")
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__.split("\n\n")[-1] + "\n")
        return 2
    with open(sys.argv[1]) as f:
        results = json.load(f)
    plot(results, sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
