#!/usr/bin/env python3
"""Reference values for tests/test_exact_math.cpp, computed with 400-bit
arithmetic (mpmath, Debian package python3-mpmath), independently of any C
library. Python floats are IEEE doubles, so the double-precision steps of the
table formulas are reproduced operation by operation; only sin and pow come
from the multiprecision library, rounded to the nearest double once.

Run: python3 tests/golden/exact_math_golden.py
"""
import struct

from mpmath import mp, mpf

mp.prec = 400


def f32(d):
    """Round a double to the nearest float (ties to even)."""
    return struct.unpack("<f", struct.pack("<f", d))[0]


def f32bits(d):
    return struct.unpack("<I", struct.pack("<f", d))[0]


def f64bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def sin_rn(x):
    return float(mp.sin(mpf(x)))


def pow001_rn(y):
    return float(mpf(0.001) ** mpf(y))


def fnv1a(values):
    h = 0xCBF29CE484222325
    for v in values:
        for byte in struct.pack("<f", v):
            h ^= byte
            h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


TWO_PI_F = f32(6.2831855)
HARMONICS = [(0.1, 1.0), (0.05, 2.0), (0.025, 4.0), (0.0125, 6.0), (0.00625, 8.0), (0.003125, 10.0)]


def default_wavetable():
    table = []
    for i in range(1025):
        x = f32(i * TWO_PI_F / 1024)
        v = 0.0
        for n, (w, m) in enumerate(HARMONICS):
            term = w * sin_rn(m * x)
            v = term if n == 0 else v + term
        table.append(f32(0.5 * v))
    return table


def note_table():
    f = 8.17579891564
    out = []
    for _ in range(128):
        out.append(f32(f))
        f = f * 1.05946309436
    return out


def decay(v, rate):
    step = f32(1024.0 / rate)
    r = 1024.0 / step
    seconds = f32(5.0 * f32(v))
    y = 1.0 / (seconds * r) if seconds * r != 0.0 else float("inf")
    return f32(0.0 if y == float("inf") else pow001_rn(y))


def main():
    table = default_wavetable()
    print("default wavetable hash 0x%016x" % fnv1a(table))
    for i in (0, 1, 146, 256, 512, 768, 878, 1024):
        print("  [%4d] 0x%08x  %.9g" % (i, f32bits(table[i]), table[i]))
    notes = note_table()
    print("note table hash 0x%016x" % fnv1a(notes))
    for i in (0, 57, 60, 69, 127):
        print("  [%3d] 0x%08x  %.9g" % (i, f32bits(notes[i]), notes[i]))
    print("decay coefficients")
    for v, rate in [(0.2, 44100.0), (1.0, 44100.0), (0.1, 44100.0), (0.0, 44100.0), (0.2, 48000.0),
                    (0.001, 44100.0), (1.0, 768000.0), (0.5, 8000.0), (0.37, 96000.0),
                    (1e-6, 22050.0)]:
        c = decay(v, rate)
        print("  v=%-6g rate=%-8g 0x%08x  %.9g" % (v, rate, f32bits(c), c))
    print("sin near multiples of pi/2")
    for k in (1, 2, 3, 4, 7, 10, 13, 20, 25, 31, 40):
        x = float(k * mp.pi / 2)
        print("  k=%2d x=%s sin=%s (0x%016x)" % (k, x.hex(), sin_rn(x).hex(), f64bits(sin_rn(x))))
    print("sin of table arguments")
    for i, m in ((1, 1.0), (146, 10.0), (341, 6.0), (512, 8.0), (1023, 10.0)):
        x = m * f32(i * TWO_PI_F / 1024)
        print("  x=%s sin=%s" % (x.hex(), sin_rn(x).hex()))
    print("pow")
    for y in (1.0, 2.0, 0.5, 1.0 / 3.0, -1.0, 1.0 / (5 * 768000.0), 1e6 ** -1 * 1e-3, 1.0 / 44100.0008,
              3.0, 102.5, -102.5, 107.9, 107.8, 0.1):
        print("  y=%s -> %s" % (y.hex(), pow001_rn(y).hex()))


if __name__ == "__main__":
    main()
