#!/usr/bin/env python3
"""Runs the program itself on the current X display (run it under xvfb-run)
and watches its main window from outside: the window's size once it is mapped,
and whether its content keeps changing the way a live picture does.

usage: app_window.py PNG TIMEOUT_S PROGRAM [ARGS...]
Prints one line "RESULT {json}" with "width", "height" (less the frame extents
of client-side decorations where a compositor makes GTK report them),
"changed" (the share of
the window's pixels that differed between the last two looks, 0..1) and
"live" (true once two looks changed more than a fifth of the window since the
look before: software rendering under a busy virtual display repaints the
window only every few seconds);
then the program's stderr. The last look is saved to PNG. Exit status 0 when
the window showed up, 1 otherwise.
"""
import json
import re
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

TITLE = "Tovak Remote"


def find_window():
    """(x, y, width, height) of the mapped window titled TITLE, or None."""
    r = subprocess.run(["xwininfo", "-name", TITLE], capture_output=True, text=True)
    if r.returncode != 0 or "IsViewable" not in r.stdout:
        return None
    v = {k: int(re.search(k + r":\s+(-?\d+)", r.stdout).group(1))
         for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return v["Absolute upper-left X"], v["Absolute upper-left Y"], v["Width"], v["Height"]


def frame_extents():
    """(left, right, top, bottom) that client-side decorations add around the window's area."""
    r = subprocess.run(["xprop", "-name", TITLE, "_GTK_FRAME_EXTENTS"], capture_output=True, text=True)
    m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", r.stdout)
    return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)


def look(box):
    root = Gdk.get_default_root_window()
    return Gdk.pixbuf_get_from_window(root, *box)


def changed_share(a, b):
    pa, pb = a.get_pixels(), b.get_pixels()
    if len(pa) != len(pb):
        return 1.0
    n = a.get_n_channels()
    stride = a.get_rowstride()
    w, h = a.get_width(), a.get_height()
    diff = total = 0
    # Every fourth pixel of every fourth row is plenty.
    for y in range(0, h, 4):
        row = y * stride
        for x in range(0, w, 4):
            i = row + x * n
            total += 1
            if abs(pa[i] - pb[i]) + abs(pa[i + 1] - pb[i + 1]) + abs(pa[i + 2] - pb[i + 2]) > 24:
                diff += 1
    return diff / max(total, 1)


def main() -> int:
    png, timeout_s, argv = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout_s
    result = {"width": None, "height": None, "changed": 0.0, "live": False}
    box = None
    while time.monotonic() < deadline and child.poll() is None:
        box = find_window()
        if box:
            break
        time.sleep(0.25)
    if box:
        left, right, top, bottom = frame_extents()
        result["width"], result["height"] = box[2] - left - right, box[3] - top - bottom
        prev = look(box)
        moved = 0
        while time.monotonic() < deadline and child.poll() is None:
            time.sleep(0.5)
            cur = look(box)
            result["changed"] = round(changed_share(prev, cur), 3)
            prev = cur
            moved += 1 if result["changed"] > 0.2 else 0
            if moved >= 2:
                result["live"] = True
                break
        prev.savev(png, "png", [], [])
    print("RESULT " + json.dumps(result), flush=True)
    if child.poll() is None:
        child.terminate()
    try:
        _, err = child.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        child.kill()
        _, err = child.communicate()
    sys.stdout.write(err)
    return 0 if box else 1


if __name__ == "__main__":
    sys.exit(main())
