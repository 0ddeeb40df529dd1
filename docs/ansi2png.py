#!/usr/bin/env python3
"""Render a code page 437 ANSI file as a PNG, as a BBS client shows it.

Reads the file's bytes (code page 437, not converted) and plays them on an
80-column screen that wraps at the 80th column, as BBS clients do: colours
and bold (SGR), erase display, cursor home, carriage return and line feed (a
line feed also returns the carriage, as a BBS's display routine does). Each
cell is drawn with a VGA console font of 8x16 pixels (a PSF file, such as
Debian's console-setup-linux /usr/share/consolefonts/Uni2-VGA16.psf.gz), in
the 16 colours of a PC text console; a character the first font lacks comes
from the next (Uni2-VGA16 has no half blocks, FullGreek-VGA16 has them).
Writes the PNG with zlib alone.

usage: ansi2png.py FONT.psf[.gz][:FONT...] FILE OUT.png
"""

import gzip
import re
import struct
import sys
import zlib

COLS = 80
PALETTE = [
    (0x00, 0x00, 0x00), (0xAA, 0x00, 0x00), (0x00, 0xAA, 0x00), (0xAA, 0x55, 0x00),
    (0x00, 0x00, 0xAA), (0xAA, 0x00, 0xAA), (0x00, 0xAA, 0xAA), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0xFF, 0x55, 0x55), (0x55, 0xFF, 0x55), (0xFF, 0xFF, 0x55),
    (0x55, 0x55, 0xFF), (0xFF, 0x55, 0xFF), (0x55, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
CSI = re.compile(rb"\x1b\[([0-9;?]*)([@-~])")


def font_load(path):
    """The glyphs (bytes of rows) and a map from code point to glyph."""
    data = open(path, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:2] == b"\x36\x04":  # PSF1
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
        table, at, width = {}, 4 + count * height, 8
        for i in range(count):
            while at + 1 < len(data):
                (cp,) = struct.unpack_from("<H", data, at)
                at += 2
                if cp == 0xFFFF:
                    break
                if cp != 0xFFFE:
                    table.setdefault(cp, i)
        return glyphs, table, width, height
    magic, _, header, flags, count, size, height, width = struct.unpack_from("<8I", data)
    if magic != 0x864AB572:
        raise SystemExit("ansi2png.py: %s is no PSF font" % path)
    glyphs = [data[header + i * size:header + (i + 1) * size] for i in range(count)]
    table, at = {}, header + count * size
    # Each glyph's entry: the code points it shows, in UTF-8, then (after
    # 0xFE) sequences of them, which a cell of one byte never needs; 0xFF
    # ends it.
    for i in range(count if flags & 1 else 0):
        end = data.index(b"\xff", at)
        single = data[at:end].split(b"\xfe")[0]
        for ch in single.decode("utf-8", "replace"):
            table.setdefault(ord(ch), i)
        at = end + 1
    return glyphs, table, width, height


def play(data):
    """The screen's cells, rows of (byte, fg, bg), after the file."""
    rows, x, y = [[]], 0, 0
    fg, bg, bold = 7, 0, False
    i = 0
    while i < len(data):
        m = CSI.match(data, i)
        if m:
            params = [int(p) if p.isdigit() else 0 for p in m.group(1).decode().split(";")]
            if m.group(2) == b"m":
                for p in params or [0]:
                    if p == 0:
                        fg, bg, bold = 7, 0, False
                    elif p == 1:
                        bold = True
                    elif 30 <= p <= 37:
                        fg = p - 30
                    elif 40 <= p <= 47:
                        bg = p - 40
            elif m.group(2) == b"J":
                rows, x, y = [[]], 0, 0
            elif m.group(2) == b"H":
                x, y = 0, 0
            i = m.end()
            continue
        c = data[i]
        i += 1
        if c == 0x0D:
            x = 0
        elif c == 0x0A:
            x, y = 0, y + 1
        elif c != 0x1B:
            if x == COLS:  # the client wraps at the 80th column
                x, y = 0, y + 1
            while len(rows) <= y:
                rows.append([])
            row = rows[y]
            while len(row) <= x:
                row.append((0x20, 7, 0))
            row[x] = (c, fg + (8 if bold else 0), bg)
            x += 1
        while len(rows) <= y:
            rows.append([])
    while len(rows) > 1 and not rows[-1]:
        rows.pop()
    return rows


def png_write(path, pixels, width, height):
    raw = b"".join(b"\x00" + bytes(pixels[r * width * 3:(r + 1) * width * 3])
                   for r in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    fonts = [font_load(path) for path in sys.argv[1].split(":")]
    cw, ch = fonts[0][2], fonts[0][3]

    def glyph_of(cp):
        for glyphs, table, _, _ in fonts:
            if cp in table:
                return glyphs[table[cp]]
        glyphs, table, _, _ = fonts[0]
        return glyphs[table.get(0x3F, 0)]

    rows = play(open(sys.argv[2], "rb").read())
    width, height = COLS * cw, len(rows) * ch
    pixels = bytearray(width * height * 3)
    stride = (cw + 7) // 8
    for y, row in enumerate(rows):
        for x, (c, fg, bg) in enumerate(row):
            glyph = glyph_of(ord(bytes([c]).decode("cp437")))
            for gy in range(ch):
                line = glyph[gy * stride:(gy + 1) * stride]
                for gx in range(cw):
                    on = line[gx // 8] & (0x80 >> (gx % 8))
                    at = ((y * ch + gy) * width + x * cw + gx) * 3
                    pixels[at:at + 3] = bytes(PALETTE[fg] if on else PALETTE[bg])
    png_write(sys.argv[3], pixels, width, height)
    print("ansi2png.py: wrote %s (%dx%d)" % (sys.argv[3], width, height))


if __name__ == "__main__":
    main()
