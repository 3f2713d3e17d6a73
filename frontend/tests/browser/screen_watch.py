#!/usr/bin/env python3
"""Reads one row of an X display's screen again and again, as fast as the
server answers, until its standard input closes; says each time it shows
black (libX11 by ctypes: nothing to install beyond the X libraries). Each
reading is one request, so it shows the row as the screen was at one moment.

usage: screen_watch.py DISPLAY SHOT_PREFIX Y X0 X1
Prints "watching" once the first reading is done; for each reading with
black pixels, "black MS OUTSIDE INSIDE": MS since the start, and how many
pixels of the row were black outside columns X0..X1 and inside them; at the
end "readings N". The first few screens with black outside X0..X1 are kept
whole in SHOT_PREFIX-N.ppm.
"""
import ctypes
import select
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.POINTER(XImage)
x11.XGetImage.argtypes = [
    ctypes.c_void_p,
    ctypes.c_ulong,
    ctypes.c_int,
    ctypes.c_int,
    ctypes.c_uint,
    ctypes.c_uint,
    ctypes.c_ulong,
    ctypes.c_int,
]
x11.XFree.argtypes = [ctypes.c_void_p]
ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
DARK = 24
KEPT = 3


def grab(d, root, y, w, h):
    """The BGRX pixels of full rows from y (24-bit TrueColor, 32 bits a pixel), rows packed."""
    img = x11.XGetImage(d, root, 0, y, w, h, ALL_PLANES, ZPIXMAP)
    if not img:
        return None
    im = img.contents
    stride = im.bytes_per_line
    raw = ctypes.string_at(im.data, stride * h)
    x11.XFree(im.data)
    x11.XFree(img)
    return b"".join(raw[r * stride : r * stride + w * 4] for r in range(h))


def main() -> int:
    display, prefix = sys.argv[1], sys.argv[2]
    y, x0, x1 = (int(a) for a in sys.argv[3:6])
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise SystemExit(f"screen_watch: cannot open display {display}")
    root = x11.XDefaultRootWindow(d)
    width, height = x11.XDisplayWidth(d, 0), x11.XDisplayHeight(d, 0)
    start = time.monotonic()
    readings = kept = 0
    while True:
        row = grab(d, root, y, width, 1)
        readings += 1
        if readings == 1:
            print("watching", flush=True)
        if row:
            peak = bytes(max(c) for c in zip(row[0::4], row[1::4], row[2::4]))
            outside = sum(1 for x, p in enumerate(peak) if p < DARK and not x0 <= x <= x1)
            inside = sum(1 for p in peak[x0 : x1 + 1] if p < DARK)
            if outside or inside:
                print(f"black {int((time.monotonic() - start) * 1000)} {outside} {inside}", flush=True)
            if outside and kept < KEPT:
                screen = grab(d, root, 0, width, height)
                if screen:
                    rgb = bytearray(width * height * 3)
                    rgb[0::3], rgb[1::3], rgb[2::3] = screen[2::4], screen[1::4], screen[0::4]
                    kept += 1
                    with open(f"{prefix}-{kept}.ppm", "wb") as f:
                        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(rgb))
        if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.read(1):
            break
    print(f"readings {readings}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
