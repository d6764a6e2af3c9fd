#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small inputs of our own making that reach deep into each
target at once: packed files of the shapes the reader accepts, and for the
scanner texts of every kind it checks. Run it again after changing it; the
files are checked in.
"""

import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def packed(floats, text):
    head = struct.pack("<II", 0, len(floats))
    return head + b"".join(struct.pack("<f", f) for f in floats) + text


def section(trunks, eol=b"\n"):
    out = b""
    for blocks in trunks:
        out += str(len(blocks)).encode() + eol
        for name, ident, entries in blocks:
            out += name + eol + ident + eol + str(len(entries)).encode() + eol
            for number, contents in entries:
                out += str(number).encode() + eol
                out += str(len(contents) + 1).encode() + eol + contents + b"\n"
    return out


def unpack_seeds():
    small = [[(b"w/p", b"12", [(7, b"abc"), (3, b"")]),
              (b"solo", b"4", [(2, b"x\ny")])],
             [(b"a/b/c", b"9", [(-1, b"deep")])],
             [(b"z", b"1", [(5, b"five")])]]
    yield "three-trunks", packed([1.0, -0.5, 3.25], section(small))
    yield "crlf", packed([], section(small, b"\r\n"))
    yield "floats-only", packed([0.1, 1e-7, float("inf")], b"")
    yield "header-only", packed([], b"")
    yield "repeated-numbers", packed([], section(
        [[(b"r", b"1", [(4, b"a"), (4, b"b"), (9, b"c"), (4, b"d")])]]))
    yield "contents-begin-with-breaks", packed([], section(
        [[(b"n", b"2", [(1, b"\nx"), (2, b"\r\ny"), (3, b"\r")])]]))
    yield "empty-name-and-counts", packed([], b"0\n1\n\n4\n0\n2\nq\n1\n1\n2\nx\n")
    yield "negative-count", packed([], b"-1\nb\n1\n-1\n1\n2\nx\n2\n2\ny\n")
    yield "climbs-out", packed([], section(
        [[(b"a/../../b", b"1", [(1, b"x")]), (b"..", b"2", [(1, b"y")])]]))
    yield "dots-and-slashes", packed([], section(
        [[(b"/abs/./x//y", b"3", [(1, b"z")]), (b"a\\..\\b", b"4", [(1, b"w")])]]))
    yield "nul-ends", packed([], section([[(b"k", b"1", [(1, b"x")])]]) + b"\0\0zz")
    yield "one-extra-byte", packed([], section([[(b"k", b"1", [(1, b"x")])]]) + b"!")
    yield "no-last-separator", packed([], section([[(b"k", b"1", [(1, b"xy")])]])[:-1])
    yield "length-past-end", packed([], b"1\nk\n1\n1\n1\n99\nshort")
    yield "length-one", packed([], b"1\nk\n1\n1\n5\n1\n\n")
    yield "numbers-with-noise", packed([], b" 1x\nk\n\t1\n1 \n+3 \nab\n")
    yield "float-past-end", struct.pack("<II", 0, 1000) + b"1\n"
    yield "bad-header", struct.pack("<II", 7, 0) + b"1\nk\n1\n1\n1\n2\nx\n"


def scanner_seeds():
    texts = [b"12\nabc\r\n\r\n-7 x\n\0after", b"\n\n\r 42", b"2147483648\n-2147483648",
             b"line\rnext\n\rlast", b"", b"\0", b" +0009\t\n-"]
    for i, text in enumerate(texts):
        yield "lines-%d" % i, text + b"\x00"
    for i, text in enumerate([b"  -12", b"$7fffffff", b"0XFFFFFFFF", b"x", b"+",
                              b"12 ", b"0x1_", b"  00000000000000000042"]):
        yield "strtoint-%d" % i, text + b"\x01"
    for i, value in enumerate([1.0, -0.5, 1e-45, 3.4028235e38, 123.456, 1e-7]):
        yield "float-%d" % i, struct.pack("<f", value)[::-1] + b"\x02"
    for i, path in enumerate([b"/a/b.txt", b"dir/", b"..", b"a/.", b"name",
                              b"C:x", b"a\\b/c"]):
        yield "split-%d" % i, path + b"\x03"


def pack_seeds():
    rng = random.Random(7)
    for i in range(12):
        yield "random-%d" % i, bytes(rng.randrange(256)
                                     for _ in range(rng.randrange(32, 400)))


def main():
    for target, seeds in (("unpack", unpack_seeds()), ("pack", pack_seeds()),
                          ("scanner", scanner_seeds())):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for old in os.listdir(folder):
            os.remove(os.path.join(folder, old))
        for name, data in seeds:
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
