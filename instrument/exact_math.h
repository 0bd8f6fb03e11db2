// SPDX-License-Identifier: ISC
// Sine and powers of 0.001 that give the same bits on every target.
//
// The C libraries of the targets (64-bit and 32-bit glibc, the Windows CRT)
// differ in the last bit of sin and pow, and those bits reach the default
// wavetable and the release coefficient. These two functions are built from
// IEEE double additions, multiplications and divisions only, carried out in
// double-double arithmetic (about 100 bits), and rounded to double once at
// the end. The result is the correctly rounded double except for arguments
// whose exact value lies within about 2^-85 of a rounding boundary, and it is
// bit-identical wherever doubles are IEEE binary64 with round-to-nearest
// (SSE2, no x87 excess precision, no fused multiply-add contraction).
#pragma once

// sin(x). Designed for |x| up to 1024 (the wavetable needs 0 to 20*pi); larger
// arguments are reduced the same way and lose precision gradually. From 2^50
// on, where that reduction no longer holds, the C library's sin answers, so
// those results may differ between targets. NaN and infinities give NaN.
double exactSin(double x);

// 0.001^y, where 0.001 is the double nearest to one thousandth. Gives exactly
// 1 for y = 0, exactly 0 for y = +infinity (and for any y large enough that the
// result rounds to 0), +infinity for y = -infinity, NaN for NaN. Correctly
// rounded wherever the result is a normal double.
double exactPow001(double y);
