#!/usr/bin/env python3
"""Render ANSI terminal output as an HTML page of a fixed-size screen.

Reads UTF-8 text with ANSI escapes (convert code page 437 bytes with
`iconv -f CP437 -t UTF-8` first) and plays it on a small emulated screen:
colours and bold (SGR), erase display, cursor positioning, carriage return
and line feed. A line feed also returns the carriage, as the terminal line
discipline (onlcr) or a BBS's display routine does for these files. The page
shows the screen in the 16 colours of a PC text console, so the picture looks
as the file does on a caller's ANSI terminal.

usage: ansi2html.py [--cols N] [--rows N] [--title TEXT] < screen.txt > page.html
Prints the page's pixel size ("WIDTHxHEIGHT") on standard error, for the
screenshot.
"""

import argparse
import html
import re
import sys

# The PC text console palette; bold selects the bright half.
PALETTE = [
    "#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
    "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff",
]
FONT_PX = 16
CELL_W = 9.63   # DejaVu Sans Mono advance at 16 px (0.602 em)
LINE_PX = 18
PAD_PX = 12

CSI = re.compile(r"\x1b\[([0-9;?]*)([@-~])")


class Screen:
    def __init__(self, cols, rows):
        self.cols, self.rows = cols, rows
        self.fg, self.bg, self.bold = 7, 0, False
        self.x = self.y = 0
        self.clear()

    def blank(self):
        return (" ", 7, 0, False)

    def clear(self):
        self.cells = [[self.blank() for _ in range(self.cols)] for _ in range(self.rows)]

    def newline(self):
        self.x = 0
        self.y += 1
        if self.y >= self.rows:  # scroll up one line
            self.cells.pop(0)
            self.cells.append([self.blank() for _ in range(self.cols)])
            self.y = self.rows - 1

    def put(self, ch):
        if self.x >= self.cols:  # wrap
            self.newline()
        self.cells[self.y][self.x] = (ch, self.fg, self.bg, self.bold)
        self.x += 1

    def sgr(self, params):
        for p in params or [0]:
            if p == 0:
                self.fg, self.bg, self.bold = 7, 0, False
            elif p == 1:
                self.bold = True
            elif p == 22:
                self.bold = False
            elif 30 <= p <= 37:
                self.fg = p - 30
            elif p == 39:
                self.fg = 7
            elif 40 <= p <= 47:
                self.bg = p - 40
            elif p == 49:
                self.bg = 0
            elif 90 <= p <= 97:
                self.fg, self.bold = p - 90, True

    def csi(self, raw, final):
        params = [int(p) if p.isdigit() else 0 for p in raw.replace("?", "").split(";") if p != ""]
        first = params[0] if params else 0
        if final == "m":
            self.sgr(params)
        elif final == "J" and first == 2:
            self.clear()
        elif final in "Hf":
            row = params[0] if len(params) > 0 and params[0] else 1
            col = params[1] if len(params) > 1 and params[1] else 1
            self.y, self.x = min(row, self.rows) - 1, min(col, self.cols) - 1
        elif final == "K":
            for i in range(self.x, self.cols):
                self.cells[self.y][i] = self.blank()
        elif final == "A":
            self.y = max(0, self.y - max(first, 1))
        elif final == "B":
            self.y = min(self.rows - 1, self.y + max(first, 1))
        elif final == "C":
            self.x = min(self.cols - 1, self.x + max(first, 1))
        elif final == "D":
            self.x = max(0, self.x - max(first, 1))

    def feed(self, text):
        pos = 0
        while pos < len(text):
            m = CSI.match(text, pos)
            if m:
                self.csi(m.group(1), m.group(2))
                pos = m.end()
                continue
            ch = text[pos]
            pos += 1
            if ch == "\n":
                self.newline()
            elif ch == "\r":
                self.x = 0
            elif ch == "\b":
                self.x = max(0, self.x - 1)
            elif ch >= " ":
                self.put(ch)

    def used_rows(self):
        last = 0
        for i, row in enumerate(self.cells):
            if any(c[0] != " " or c[2] != 0 for c in row):
                last = i + 1
        return last


def colour(fg, bold):
    return PALETTE[fg + (8 if bold else 0)]


def row_html(row):
    out, run, style = [], "", None
    for ch, fg, bg, bold in row:
        s = (colour(fg, bold), PALETTE[bg])
        if s != style and run:
            out.append(span(run, style))
            run = ""
        style = s
        run += ch
    if run:
        out.append(span(run, style))
    return "".join(out)


def span(text, style):
    fg, bg = style
    return f'<span style="color:{fg};background:{bg}">{html.escape(text)}</span>'


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cols", type=int, default=80)
    ap.add_argument("--rows", type=int, default=0, help="rows to show; 0: as many as used")
    ap.add_argument("--title", default="quorvel")
    args = ap.parse_args()

    screen = Screen(args.cols, 200)
    screen.feed(sys.stdin.read())
    rows = args.rows or max(screen.used_rows(), 1)
    width = round(args.cols * CELL_W) + 2 * PAD_PX
    height = rows * LINE_PX + 2 * PAD_PX
    lines = "\n".join(row_html(r) for r in screen.cells[:rows])
    sys.stdout.write(f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{html.escape(args.title)}</title>
<style>
html, body {{ margin: 0; background: #000; }}
pre {{ margin: 0; padding: {PAD_PX}px; width: {width - 2 * PAD_PX}px;
      font: {FONT_PX}px/{LINE_PX}px "DejaVu Sans Mono", monospace; }}
</style></head>
<body><pre>{lines}</pre></body></html>
""")
    print(f"{width}x{height}", file=sys.stderr)


if __name__ == "__main__":
    main()
