#!/usr/bin/env python3
"""Finds the launcher's primary (amber) button on a screenshot of the X screen.

Usage: e2e_find_button.py <screenshot.png> [WxH+X+Y]

Looks inside the given part of the screen (the launcher's window) and prints
"x y width height", in screen coordinates, of the largest solid block of the primary button
colours (amber, light amber when hovered, and the blend between them), or
exits with status 1 when there is none. The block is found from runs of
matching pixels at least 100 wide on rows close together, so the label in the
middle of the button and the warm tones of the backdrop do not disturb it.
"""

import subprocess
import sys

AMBER = (232, 161, 90)
LIGHT_AMBER = (236, 176, 116)
TOLERANCE = 6
MIN_RUN = 100
MIN_ROWS = 30
MAX_GAP = 30  # rows through the label, where the runs are short


def matches(r, g, b):
    # On the segment from amber to light amber, give or take the tolerance.
    t = (g - AMBER[1]) / (LIGHT_AMBER[1] - AMBER[1])
    t = min(1.0, max(0.0, t))
    want = [a + (l - a) * t for a, l in zip(AMBER, LIGHT_AMBER)]
    return all(abs(c - w) <= TOLERANCE for c, w in zip((r, g, b), want))


def read_rgb(path, crop):
    command = ["convert", path]
    if crop:
        command += ["-crop", crop, "+repage"]
    size = subprocess.run(command + ["-format", "%w %h", "info:"], check=True, capture_output=True, text=True)
    width, height = (int(v) for v in size.stdout.split())
    raw = subprocess.run(command + ["-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
    return width, height, raw


_memo = {}


def pixel_matches(raw, i):
    key = raw[i:i + 3]
    hit = _memo.get(key)
    if hit is None:
        hit = _memo[key] = matches(key[0], key[1], key[2])
    return hit


def longest_run(raw, width, y):
    best = (0, 0)
    start = None
    row = y * width * 3
    for x in range(width + 1):
        ok = False
        if x < width:
            i = row + x * 3
            ok = pixel_matches(raw, i)
        if ok and start is None:
            start = x
        elif not ok and start is not None:
            if x - start > best[1] - best[0]:
                best = (start, x)
            start = None
    return best


def main():
    crop = sys.argv[2] if len(sys.argv) > 2 else None
    left, top = 0, 0
    if crop:
        _, left, top = crop.split("+")
        left, top = int(left), int(top)
    width, height, raw = read_rgb(sys.argv[1], crop)
    blocks = []  # [x0, x1, y0, y1]
    for y in range(height):
        x0, x1 = longest_run(raw, width, y)
        if x1 - x0 < MIN_RUN:
            continue
        last = blocks[-1] if blocks else None
        if last and y - last[3] <= MAX_GAP and x0 < last[1] and x1 > last[0]:
            last[0], last[1], last[3] = min(last[0], x0), max(last[1], x1), y
        else:
            blocks.append([x0, x1, y, y])
    blocks = [b for b in blocks if b[3] - b[2] + 1 >= MIN_ROWS]
    if not blocks:
        return 1
    x0, x1, y0, y1 = max(blocks, key=lambda b: (b[3] - b[2]) * (b[1] - b[0]))
    print(x0 + left, y0 + top, x1 - x0, y1 - y0 + 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
