#!/usr/bin/env python3
"""Writes examples/sample.decls, the small packed decls file shipped with decls.

The file is in the canonical form the packer writes, so unpacking it and
packing the tree again gives the same bytes:

  header      uint32 LE 0, uint32 LE N (the float count)
  float table N raw float32 LE values
  text        per trunk:  block count line
              per block:  name line, id line, entry count line
              per entry:  number line, length line (contents + 1), contents, LF

Every line ends with one LF; contents hold no CR and no NUL; the entries of
a block are in strictly descending number order.

Usage: python3 tools/make_sample.py [OUTPUT]
OUTPUT defaults to examples/sample.decls beside this script's directory.
"""

import os
import struct
import sys

# 32-bit floats; 123.456, 0.1 and 1e-7 are not exact in 32 bits, and 1e-7
# needs more than six decimals in the float file.
FLOATS = [1.0, -0.5, 123.456, 0.1, 1e-7, 0.0, 2.5]

# Trunks of blocks: (name, id, [(entry number, contents), ...]).
TRUNKS = [
    [
        ("weapons/pistol", 12, [
            (7, "damage 25\nrange 40\nclip 12"),
            (3, "\nsound pistol_fire"),  # contents begin with an empty line
            (1, "model pistol.mdl"),
        ]),
        ("weapons/rifle", 13, [
            (9, "damage 40\nrange 120\nclip 30\n"),
            (2, ""),  # an empty entry
        ]),
        ("ui/menu/main", 40, [
            (5, "title \"Main menu\"\nitems start options quit"),
            (0, "background menu_bg.png"),
        ]),
    ],
    [
        ("ai/patrol", 7, [
            (4, "speed 1.5\nwaypoints 8"),
            (-3, "debug off"),  # a negative entry number
        ]),
        ("player", 1, [  # a one-part name
            (2, "health 100\narmor 50"),
            (1, "spawn start_room"),
        ]),
    ],
    [
        ("credits", 99, [
            (10, "Made with decls\n\nThanks for playing"),
        ]),
        ("ai/guard", 8, [
            (6, "speed 1.0\nalert 3"),
            (5, "weapon weapons/pistol"),
        ]),
    ],
]


def text_section(trunks):
    lines = []
    for trunk in trunks:
        lines.append("%d\n" % len(trunk))
        for name, block_id, entries in trunk:
            numbers = [number for number, _ in entries]
            assert numbers == sorted(set(numbers), reverse=True), name
            lines.append("%s\n%d\n%d\n" % (name, block_id, len(entries)))
            for number, contents in entries:
                assert "\r" not in contents and "\0" not in contents
                data = contents.encode("ascii")
                lines.append("%d\n%d\n" % (number, len(data) + 1))
                lines.append(contents + "\n")
    return "".join(lines).encode("ascii")


def packed_file(floats, trunks):
    header = struct.pack("<II", 0, len(floats))
    table = b"".join(struct.pack("<f", value) for value in floats)
    return header + table + text_section(trunks)


def main(argv):
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    if len(argv) == 2:
        out = argv[1]
    else:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        out = os.path.join(root, "examples", "sample.decls")
    data = packed_file(FLOATS, TRUNKS)
    with open(out, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (out, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
