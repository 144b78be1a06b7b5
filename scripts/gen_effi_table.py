#!/usr/bin/env python3
"""Writes daemon/math/effi_nai_3x3.cpp: the dose weight of each pair of
channels of the 3x3" NaI(Tl) detector.

The detector's calibration fixes the weight at a few anchor entries; between
them the weights follow a monotone piecewise-cubic (Fritsch-Carlson) curve,
which keeps the curve smooth, never overshoots an anchor, and puts the one
minimum exactly on its anchor. Anchor values are written as given, so the
table holds them exactly.
"""
import os
import sys

ANCHORS = [
    (4, "0.032355"),
    (17, "0.016477"),
    (32, "0.037587"),
    (64, "0.122889"),
    (128, "0.409303"),
    (256, "0.876851"),
    (384, "1.27044"),
    (448, "1.467234"),
    (509, "1.654803"),
]
SIZE = 512


def pchip_slopes(x, y):
    n = len(x)
    h = [x[i + 1] - x[i] for i in range(n - 1)]
    d = [(y[i + 1] - y[i]) / h[i] for i in range(n - 1)]
    m = [0.0] * n
    for i in range(1, n - 1):
        if d[i - 1] * d[i] <= 0:
            m[i] = 0.0
        else:
            w1 = 2 * h[i] + h[i - 1]
            w2 = h[i] + 2 * h[i - 1]
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i])

    def end(h0, h1, d0, d1):
        s = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
        if s * d0 <= 0:
            return 0.0
        if d0 * d1 <= 0 and abs(s) > abs(3 * d0):
            return 3 * d0
        return s

    m[0] = end(h[0], h[1], d[0], d[1])
    m[-1] = end(h[-1], h[-2], d[-1], d[-2])
    return m


def main():
    x = [a for a, _ in ANCHORS]
    y = [float(v) for _, v in ANCHORS]
    m = pchip_slopes(x, y)
    text = {a: v for a, v in ANCHORS}
    values = []
    for i in range(SIZE):
        if i in text:
            values.append(text[i])
            continue
        if i < x[0] or i > x[-1]:
            values.append("0.0")
            continue
        k = max(j for j in range(len(x) - 1) if x[j] <= i)
        h = x[k + 1] - x[k]
        t = (i - x[k]) / h
        h00 = 2 * t**3 - 3 * t**2 + 1
        h10 = t**3 - 2 * t**2 + t
        h01 = -2 * t**3 + 3 * t**2
        h11 = t**3 - t**2
        v = h00 * y[k] + h10 * h * m[k] + h01 * y[k + 1] + h11 * h * m[k + 1]
        values.append("%.6f" % v)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "daemon", "math", "effi_nai_3x3.cpp")
    with open(out, "w") as f:
        f.write("// Dose weight of each pair of adjacent channels of the 3x3\" NaI(Tl)\n")
        f.write("// detector (entry i weighs channels 2i and 2i+1). Written by\n")
        f.write("// scripts/gen_effi_table.py from the calibration's anchor entries; edit\n")
        f.write("// the anchors there, not this file.\n")
        f.write('#include "math/dose.h"\n\n')
        f.write("const float effi_nai_3x3[DOSE_EFFI_SIZE] = {\n")
        for i in range(0, SIZE, 8):
            f.write("    " + ", ".join(v + "f" for v in values[i : i + 8]) + ",\n")
        f.write("};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
