#!/usr/bin/env python3
"""Measures what an unpack costs: the peak resident memory of the process
against the size of the packed file, and the rate at which _floats.txt is
written.

    python3 tools/measure_unpack.py [path/to/decls] [work directory]

Builds a few packed files in the work directory (a temporary one by
default): float tables of random bit patterns and of subnormals (the
longest texts), and a text section of many small entries. Each is unpacked
once by the given program (build/release/decls by default); the table says
how long it took, how large _floats.txt came out, and how the peak resident
memory compares with 1.1 x the file + 16 MiB. Needs GNU time
(/usr/bin/time, Debian package "time"). Nothing here is a test: the figures
depend on the machine.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def floats_file(path, count, pattern):
    rng = random.Random(count)
    with open(path, "wb") as out:
        out.write(struct.pack("<II", 0, count))
        left = count
        while left:
            n = min(left, 1 << 16)
            words = [pattern(rng) for _ in range(n)]
            out.write(struct.pack("<%dI" % n, *words))
            left -= n


def random_bits(rng):
    while True:
        bits = rng.getrandbits(32)
        if (bits >> 23) & 0xFF != 0xFF:  # no NaN or infinity
            return bits


def subnormal_bits(rng):
    return rng.getrandbits(32) & 0x807FFFFF


def entries_file(path, blocks, entries, ascending=False):
    """Blocks of one-byte entries, numbered down as the packer writes them,
    or up (out of the packer's order, every number once)."""
    with open(path, "wb") as out:
        out.write(struct.pack("<II", 0, 0))
        out.write(b"%d\n" % blocks)
        for b in range(blocks):
            out.write(b"blk%d\n%d\n%d\n" % (b, b, entries))
            numbers = range(entries) if ascending else range(entries, 0, -1)
            out.write(b"".join(b"%d\n2\nx\n" % e for e in numbers))


def unpack(exe, packed, cwd):
    """Runs exe u packed in cwd; returns (seconds, peak resident bytes).

    GNU time reports the peak: the resident size of a child forked from
    this script would count the script's own pages as well.
    """
    report = os.path.join(cwd, "time.txt")
    start = time.monotonic()
    status = subprocess.call(["/usr/bin/time", "-o", report, "-f", "%M",
                              exe, "u", packed], cwd=cwd,
                             stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if status != 1:
        sys.exit("%s ended with status %d" % (packed, status))
    with open(report) as f:
        peak = int(f.read().split()[-1]) * 1024  # reported in KiB
    os.remove(report)
    return seconds, peak


def main():
    exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                          else "build/release/decls")
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    os.makedirs(work, exist_ok=True)
    cases = [
        ("40 MB of random floats", "random.decls",
         lambda p: floats_file(p, 10 * 1000 * 1000, random_bits)),
        ("1 MB of subnormal floats", "subnormal1.decls",
         lambda p: floats_file(p, 250 * 1000, subnormal_bits)),
        ("40 MB of subnormal floats", "subnormal40.decls",
         lambda p: floats_file(p, 10 * 1000 * 1000, subnormal_bits)),
        ("200,000 small entries", "entries.decls",
         lambda p: entries_file(p, 20, 10000)),
        ("1,000,000 entries ascending", "ascending.decls",
         lambda p: entries_file(p, 1, 1000000, ascending=True)),
    ]
    print("%-28s %10s %12s %8s %10s %10s %10s" %
          ("case", "file MB", "floats MB", "seconds", "floats MB/s",
           "peak MiB", "limit MiB"))
    for label, name, make in cases:
        packed = os.path.join(work, name)
        make(packed)
        tree = os.path.join(work, "_" + name)
        shutil.rmtree(tree, ignore_errors=True)
        seconds, peak = unpack(exe, name, work)
        size = os.path.getsize(packed)
        floats = os.path.join(tree, "_floats.txt")
        text = os.path.getsize(floats) if os.path.exists(floats) else 0
        limit = 1.1 * size + 16 * MIB
        print("%-28s %10.1f %12.1f %8.2f %10s %10.1f %10.1f%s" %
              (label, size / 1e6, text / 1e6, seconds,
               "%.0f" % (text / 1e6 / seconds) if text else "-",
               peak / MIB, limit / MIB,
               "" if peak <= limit else "  over"))
        shutil.rmtree(tree, ignore_errors=True)
        os.remove(packed)


if __name__ == "__main__":
    main()
