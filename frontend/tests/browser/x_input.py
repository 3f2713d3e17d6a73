#!/usr/bin/env python3
"""A person's pointer and keyboard on an X display, through XTest (libXtst,
by ctypes: nothing to install beyond the X libraries).

usage: x_input.py DISPLAY STEP...
Steps, run in order:
  click:X,Y        move there and click the left button
  press:X,Y        move there and press the left button (held)
  move:X,Y         move the pointer
  release          let the left button go
  key:CHORD        a chord such as ctrl+q, alt+q, Escape, Return, Tab
  down:KEY         press a key and keep it held (up:KEY lets it go)
  type:TEXT        the text's characters, one key each (capitals with Shift)
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

MODIFIERS = {"ctrl": "Control_L", "shift": "Shift_L", "alt": "Alt_L"}
NAMED = {"-": "minus", " ": "space", ".": "period", "/": "slash", ":": "colon"}


def keycode(d, name):
    sym = x11.XStringToKeysym(name.encode())
    code = x11.XKeysymToKeycode(d, sym) if sym else 0
    if not code:
        raise SystemExit(f"x_input: no key for {name!r}")
    return code


def tap(d, names):
    codes = [keycode(d, n) for n in names]
    for c in codes:
        xtst.XTestFakeKeyEvent(d, c, 1, 0)
    for c in reversed(codes):
        xtst.XTestFakeKeyEvent(d, c, 0, 0)
    x11.XSync(d, 0)
    time.sleep(0.03)


def point(arg):
    x, y = arg.split(",")
    return int(float(x)), int(float(y))


def main() -> int:
    display, steps = sys.argv[1], sys.argv[2:]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise SystemExit(f"x_input: cannot open display {display}")
    for step in steps:
        kind, _, arg = step.partition(":")
        if kind in ("click", "press", "move"):
            x, y = point(arg)
            xtst.XTestFakeMotionEvent(d, -1, x, y, 0)
            x11.XSync(d, 0)
            time.sleep(0.05)
            if kind != "move":
                xtst.XTestFakeButtonEvent(d, 1, 1, 0)
            if kind == "click":
                x11.XSync(d, 0)
                time.sleep(0.05)
                xtst.XTestFakeButtonEvent(d, 1, 0, 0)
        elif kind == "release":
            xtst.XTestFakeButtonEvent(d, 1, 0, 0)
        elif kind == "key":
            parts = arg.split("+")
            tap(d, [MODIFIERS.get(p, p) for p in parts])
        elif kind in ("down", "up"):
            xtst.XTestFakeKeyEvent(d, keycode(d, arg), 1 if kind == "down" else 0, 0)
        elif kind == "type":
            for ch in arg:
                name = NAMED.get(ch, ch)
                tap(d, ["Shift_L", name.lower()] if ch.isupper() else [name])
        else:
            raise SystemExit(f"x_input: unknown step {step!r}")
        x11.XSync(d, 0)
    x11.XCloseDisplay(d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
