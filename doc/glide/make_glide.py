#!/usr/bin/env python3
"""A saw glide from A0 to C8 through both builds of Morvel, as a spectrogram.

Writes a saw input (220 Hz) and a MIDI file that climbs from A0 to C8 one
semitone at a time, each note bent smoothly up to the next (bend range one
semitone, so the pitch glides), renders both through morvel-render (the VST 2
build's plain voices, which ignore the bend and step, and the LV2 bundle's
clean voices) and draws their spectrograms one above the other as a PNG.
Only the Python standard library: slow (a minute or so) but needs nothing.

Usage: make_glide.py BUILD_DIR OUT.png
"""
import array
import cmath
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave
import zlib

RATE = 44100
SECONDS_PER_NOTE = 0.08
FIRST, LAST = 21, 108  # A0, C8
DIVISION = 480  # ticks per quarter at 120 bpm: 960 ticks per second


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def glide_midi(path):
    ticks_per_note = int(SECONDS_PER_NOTE * 960)
    bends = 8
    events = bytearray()
    # RPN 0: bend range one semitone.
    for cc, value in ((101, 0), (100, 0), (6, 1), (38, 0)):
        events += vlq(0) + bytes([0xB0, cc, value])
    for note in range(FIRST, LAST + 1):
        events += vlq(0) + bytes([0xE0, 0x00, 0x40])
        events += vlq(0) + bytes([0x90, note, 100])
        for b in range(1, bends + 1):
            value = 8192 + (8191 * b) // bends
            events += vlq(ticks_per_note // bends) + bytes([0xE0, value & 0x7F, value >> 7])
        events += vlq(0) + bytes([0x80, note, 64])
    events += vlq(0) + bytes([0xFF, 0x2F, 0x00])
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, DIVISION))
        f.write(b"MTrk" + struct.pack(">I", len(events)) + events)


def saw_input(path, seconds):
    frames = array.array("h")
    for i in range(int(seconds * RATE)):
        p = (i * 220.0 / RATE) % 1.0
        frames.append(int(12000 * (2.0 * p - 1.0)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames.tobytes())


def read_wav16(path):
    with wave.open(path, "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
    return [x / 32768.0 for x in data]


def fft(x):
    n = len(x)
    if n == 1:
        return x
    even, odd = fft(x[0::2]), fft(x[1::2])
    tw = [cmath.exp(-2j * math.pi * k / n) * odd[k] for k in range(n // 2)]
    return [even[k] + tw[k] for k in range(n // 2)] + [even[k] - tw[k] for k in range(n // 2)]


def spectrogram(samples, size=1024, hop=512):
    window = [0.5 - 0.5 * math.cos(2 * math.pi * i / size) for i in range(size)]
    columns = []
    for start in range(0, len(samples) - size, hop):
        frame = [samples[start + i] * window[i] for i in range(size)]
        spectrum = fft(frame)[: size // 2]
        columns.append([20 * math.log10(abs(c) / (size / 4) + 1e-9) for c in spectrum])
    return columns


def png(path, rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(row) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def image(columns, floor=-80.0):
    """Frequency up, time across; grey levels from floor dB to 0 dB."""
    bins = len(columns[0])
    rows = []
    for b in range(bins - 1, -1, -1):
        rows.append([max(0, min(255, int(255 * (c[b] - floor) / -floor))) for c in columns])
    return rows


def main():
    build, out = sys.argv[1], sys.argv[2]
    render = os.path.join(build, "bin", "morvel-render")
    with tempfile.TemporaryDirectory() as tmp:
        midi = os.path.join(tmp, "glide.mid")
        voice = os.path.join(tmp, "saw.wav")
        glide_midi(midi)
        saw_input(voice, (LAST - FIRST + 1) * SECONDS_PER_NOTE + 3)
        panels = []
        for name, plugin in (("plain", os.path.join(build, "bin", "morvel.so")),
                             ("clean", os.path.join(build, "lv2", "morvel.lv2"))):
            wav = os.path.join(tmp, name + ".wav")
            subprocess.run([render, "--input", voice, "--midi", midi, "--plugin", plugin,
                            "--output", wav, "--encoding", "16", "--quiet", "--tail", "0.2"],
                           check=True)
            panels.append(image(spectrogram(read_wav16(wav))))
        gap = [[255] * len(panels[0][0]) for _ in range(6)]
        png(out, panels[0] + gap + panels[1])


if __name__ == "__main__":
    main()
