#!/usr/bin/env python3
"""Reads pixels of a window dump (xwd's format, 24/32 bits per pixel) for the
app's end-to-end test.

  probe.py pixel FILE X Y                 the colour at X,Y as rrggbb
  probe.py box FILE RRGGBB [TOL [X0 Y0 X1 Y1]]
                                          bounding box "x y w h" of that colour
                                          (within TOL per channel, in the region)
  probe.py runs FILE RRGGBB Y0 Y1         "x0-x1" column runs holding the colour
                                          between rows Y0 and Y1, left to right
Exits 1 when nothing matches.
"""
import struct
import sys


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, bpp, bpl = fields[0], fields[11], fields[12]
    width, height, byte_order, ncolors = fields[4], fields[5], fields[7], fields[19]
    if bpp not in (24, 32):
        sys.exit(f"probe: {bpp} bits per pixel not handled")
    start = header_size + ncolors * 12
    step = bpp // 8

    def at(x, y):
        o = start + y * bpl + x * step
        b0, b1, b2 = data[o], data[o + 1], data[o + 2]
        # Least significant byte first: blue, green, red.
        return (b2, b1, b0) if byte_order == 0 else (data[o + step - 3], data[o + step - 2], data[o + step - 1])

    return width, height, at


def parse(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))


def close(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def main(argv):
    cmd, path = argv[1], argv[2]
    width, height, at = load(path)
    if cmd == "pixel":
        print("%02x%02x%02x" % at(int(argv[3]), int(argv[4])))
        return 0
    want = parse(argv[3])
    if cmd == "box":
        tol = int(argv[4]) if len(argv) > 4 else 3
        x0, y0, x1, y1 = (int(v) for v in argv[5:9]) if len(argv) > 8 else (0, 0, width, height)
        xs, ys = [], []
        for y in range(max(0, y0), min(y1, height)):
            for x in range(max(0, x0), min(x1, width)):
                if close(at(x, y), want, tol):
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return 1
        print(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
        return 0
    if cmd == "runs":
        y0, y1 = int(argv[4]), min(int(argv[5]), height - 1)
        cols = [x for x in range(width) if any(close(at(x, y), want, 40) for y in range(y0, y1 + 1))]
        if not cols:
            return 1
        runs, first, last = [], cols[0], cols[0]
        for x in cols[1:]:
            if x - last > 8:
                runs.append((first, last))
                first = x
            last = x
        runs.append((first, last))
        print(" ".join(f"{a}-{b}" for a, b in runs))
        return 0
    sys.exit(f"probe: unknown command {cmd}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
