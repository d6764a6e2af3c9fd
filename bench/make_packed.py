#!/usr/bin/env python3
"""Writes a synthetic packed decls file for the benchmark.

The file looks like a game's: a float table, then trunks of 400 to 900
blocks; each block has a name of one to three parts ("weapons/pistol/heavy",
so one to three directories when unpacked), an id, and 1 to 30 entries of
20 to 2,000 bytes of text (lengths spread evenly on a log scale, so most
entries are short). The same seed and entry count always give the same
bytes.

The file is in the canonical form the packer writes, so unpacking it and
packing the tree again gives the same bytes: every line ends with one LF,
contents hold no CR and no NUL, entry numbers within a block are distinct
and descending, and no name part is a number or holds "_(" or "]".

Usage: python3 bench/make_packed.py ENTRIES OUTPUT [SEED]
"""

import math
import random
import struct
import sys

WORDS = (
    "ammo anim armor base boss camera cloth damage debris decal door enemy "
    "engine env explosion fire flash fog font fx gib glass grenade gui hud "
    "impact item key level light loot map material menu model monster music "
    "npc particle physics pickup pistol player projectile rifle rocket scene "
    "script shader shotgun skin smoke sound spawn sprite surface table "
    "texture trigger ui vehicle view water weapon world zone"
).split()

KEYS = (
    "damage range clip speed radius delay scale color alpha model sound "
    "texture offset angle health mass friction gravity spread count"
).split()


def corpus(rng, size):
    """size bytes of declaration-like text to take entry contents from."""
    lines = []
    total = 0
    while total < size:
        key = rng.choice(KEYS)
        kind = rng.random()
        if kind < 0.4:
            value = "%d" % rng.randint(0, 5000)
        elif kind < 0.7:
            value = "%.3f" % rng.uniform(-100, 100)
        elif kind < 0.9:
            value = '"%s/%s_%d.%s"' % (rng.choice(WORDS), rng.choice(WORDS),
                                       rng.randint(1, 99),
                                       rng.choice(("tga", "wav", "md5")))
        else:
            value = "{ %s %s }" % (rng.choice(WORDS), rng.choice(WORDS))
        line = "\t%s %s\n" % (key, value)
        lines.append(line)
        total += len(line)
    return "".join(lines).encode("ascii")


def block_name(rng):
    parts = []
    for _ in range(rng.randint(1, 3)):
        word = rng.choice(WORDS)
        if rng.random() < 0.3:
            word += "_" + rng.choice(WORDS)
        elif rng.random() < 0.3:
            word += str(rng.randint(1, 9))
        parts.append(word)
    return "/".join(parts)


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write(__doc__)
        return 2
    entries = int(argv[1])
    output = argv[2]
    rng = random.Random(int(argv[3]) if len(argv) == 4 else 1)

    text = corpus(rng, 1 << 20)
    low, high = math.log(20), math.log(2000)

    floats = [struct.unpack("<f", struct.pack("<f", rng.uniform(-1e4, 1e4)))[0]
              for _ in range(2000)]
    out = [struct.pack("<II", 0, len(floats)),
           struct.pack("<%df" % len(floats), *floats)]

    # The blocks, then cut into trunks.
    blocks = []
    left = entries
    while left > 0:
        count = min(left, rng.randint(1, 30))
        left -= count
        numbers = sorted(rng.sample(range(0, 1000000), count), reverse=True)
        parts = ["%s\n%d\n%d\n" % (block_name(rng), rng.randint(0, 99999),
                                   count)]
        body = [p.encode("ascii") for p in parts]
        for number in numbers:
            length = int(math.exp(rng.uniform(low, high)))
            at = rng.randrange(0, len(text) - length)
            body.append(b"%d\n%d\n" % (number, length + 1))
            body.append(text[at:at + length])
            body.append(b"\n")
        blocks.append(b"".join(body))

    at = 0
    while at < len(blocks):
        count = min(len(blocks) - at, rng.randint(400, 900))
        out.append(b"%d\n" % count)
        out.extend(blocks[at:at + count])
        at += count

    with open(output, "wb") as f:
        f.write(b"".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
