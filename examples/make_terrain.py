#!/usr/bin/env python3
"""Makes terrain.r32: a 256 x 256 height map of smooth fractal terrain, as
little-endian 32-bit floats in [0, 1], row by row. Standard library only;
the same seed gives the same file."""
import math
import random
import struct
import sys

SIDE = 256
OCTAVES = 6


def lattice(size, rng):
    return [[rng.random() for _ in range(size + 1)] for _ in range(size + 1)]


def smooth(t):
    return t * t * (3 - 2 * t)


def value_noise(grid, cells, x, y):
    gx, gy = x * cells, y * cells
    ix, iy = int(gx), int(gy)
    fx, fy = smooth(gx - ix), smooth(gy - iy)
    top = grid[iy][ix] * (1 - fx) + grid[iy][ix + 1] * fx
    bottom = grid[iy + 1][ix] * (1 - fx) + grid[iy + 1][ix + 1] * fx
    return top * (1 - fy) + bottom * fy


def main(path):
    rng = random.Random(2026)
    grids = [lattice(4 << o, rng) for o in range(OCTAVES)]
    heights = []
    for row in range(SIDE):
        for col in range(SIDE):
            x, y = col / SIDE, row / SIDE
            h = sum(value_noise(g, 4 << o, x, y) / (2 ** o) for o, g in enumerate(grids))
            # A ridge across the map, so that the picture has a landmark.
            h += 0.6 * math.exp(-((x - y) * 4) ** 2)
            heights.append(h)
    low, high = min(heights), max(heights)
    with open(path, "wb") as out:
        out.write(struct.pack("<%df" % len(heights), *((h - low) / (high - low) for h in heights)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "terrain.r32")
