#!/usr/bin/env bash
# Prints the figures of doc/reliability.md, each from the
# run that proves it:
#   - fuzz executions per target and findings (tools/fuzz.sh on build/fuzz);
#   - fault points covered by the fault sweep, pack and unpack;
#   - the hostile trees and packed files tried, each with its exit status
#     or code;
#   - time and peak memory of the program on inputs that ask for a lot.
# Builds the check and fuzz presets first (nothing to do when they are
# built). Exits non-zero when a figure cannot be had or a run fails.
#   tools/reliability.sh [fuzz seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in check fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" >/dev/null
done

echo "== Fuzzing (all targets at once, ${1:-60} s each)"
tools/fuzz.sh "${1:-60}"

echo "== Fault sweep"
build/check/decls_test --gtest_brief=1 \
  --gtest_filter='FaultSweep.*EndsWithTheCode*' 2>/dev/null |
  sed -n 's/^\(.*fault points covered.*\)$/\1/p'

echo "== Hostile inputs (exit status: 1 is success; code: the status code)"
build/check/decls_test --gtest_brief=1 --gtest_filter='Hostile*-HostileMemory.*' \
  2>/dev/null | sed -n 's/^hostile //p'
# Each cap of memory is set above what the process holds: in a process of
# its own, as under ctest, so that no other test left it room to spare.
build/check/decls_test --gtest_brief=1 --gtest_filter='HostileMemory.*' \
  2>/dev/null | sed -n 's/^hostile //p'

echo "== Inputs that ask for a lot (the check build; time, peak memory)"
python3 - "$PWD/build/check/decls" <<'PY'
import os, struct, subprocess, sys, tempfile

exe = sys.argv[1]

def packed(text):
    return struct.pack("<II", 0, 0) + text

block = b"\n1\n1\n1\n2\nx\n"  # an empty name, one entry of one byte
entries = b"".join(b"%d\n2\nx\n" % i for i in range(200000))

def scattered(count):
    # count empty entries, every number once, in an order far from the
    # descending one the packer writes: i * 7919 mod count.
    return b"".join(b"%d\n1\n\n" % (i * 7919 % count) for i in range(count))
with open("examples/sample.decls", "rb") as f:
    sample = f.read()
cases = [
    ("the sample, for comparison", sample),
    ("50,000 blocks with empty names in one trunk "
     "(makes 50,000 directories and files)",
     packed(b"50000\n" + block * 50000)),
    ("200,000 blocks with empty names in one trunk "
     "(makes 200,000 directories and files)",
     packed(b"200000\n" + block * 200000)),
    ("one block of 200,000 entries (makes 200,000 files)",
     packed(b"1\nb\n1\n200000\n" + entries)),
    ("one block of 2,000,000 empty entries out of order "
     "(makes 2,000,000 files)",
     packed(b"1\nb\n1\n2000000\n" + scattered(2000000))),
    ("one block of 8,000,000 empty entries out of order whose directory "
     "cannot be made (a name part of 300 bytes; makes nothing)",
     packed(b"1\n" + b"p" * 300 + b"\n1\n8000000\n" + scattered(8000000))),
    ("a block count of 2,000,000,000 with one block",
     packed(b"2000000000\n" + block)),
    ("an entry count of 2,000,000,000 with one entry",
     packed(b"1\nb\n1\n2000000000\n1\n2\nx\n")),
    ("a negative block count with 3 blocks", packed(b"-1\n" + block * 3)),
]
for label, data in cases:
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "in.decls"), "wb") as f:
            f.write(data)
        # GNU time: elapsed seconds and the peak resident set of this run.
        run = subprocess.run(
            ["/usr/bin/time", "-f", "%e %M", exe, "u", "in.decls"],
            cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        seconds, peak_kb = run.stderr.strip().splitlines()[-1].split()
        print("%s, %d bytes: exit %d, %s s, peak memory %.1f MB"
              % (label, len(data), run.returncode, seconds,
                 int(peak_kb) / 1024))
PY
