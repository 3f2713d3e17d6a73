# A bare X window over the whole screen that fills a square black or white,
# flipping on every key press, drawn at once in the event's handler (no
# toolkit, no frame clock): the host's quickest possible answer to a key.
# Prints "shown" once mapped and focused, then "key <unix seconds> <white>"
# for each key press. Plain libX11 through ctypes.
import ctypes
import ctypes.util
import sys
import time

x, y, w, h = (int(v) for v in sys.argv[1:5])
X = ctypes.CDLL(ctypes.util.find_library("X11"))
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XDefaultScreen.argtypes = [ctypes.c_void_p]
for name in ("XDisplayWidth", "XDisplayHeight"):
    getattr(X, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
X.XCreateSimpleWindow.restype = ctypes.c_ulong
X.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
X.XCreateGC.restype = ctypes.c_void_p
X.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
X.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
X.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                             ctypes.c_uint, ctypes.c_uint]
X.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
X.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
X.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
X.XFlush.argtypes = [ctypes.c_void_p]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class SetAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


X.XChangeWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.POINTER(SetAttributes)]

KEY_PRESS, EXPOSE = 2, 12
KEY_PRESS_MASK, EXPOSURE_MASK = 1 << 0, 1 << 15
CW_OVERRIDE_REDIRECT = 1 << 9
BACKGROUND, BLACK, WHITE = 0x506070, 0x000000, 0xFFFFFF

d = X.XOpenDisplay(None)
if not d:
    sys.exit("cannot open the display")
screen = X.XDefaultScreen(d)
root = X.XDefaultRootWindow(d)
win = X.XCreateSimpleWindow(d, root, 0, 0, X.XDisplayWidth(d, screen), X.XDisplayHeight(d, screen), 0, 0, BACKGROUND)
attrs = SetAttributes(override_redirect=1)
X.XChangeWindowAttributes(d, win, CW_OVERRIDE_REDIRECT, ctypes.byref(attrs))
X.XSelectInput(d, win, KEY_PRESS_MASK | EXPOSURE_MASK)
gc = X.XCreateGC(d, win, 0, None)
X.XMapRaised(d, win)
X.XSync(d, 0)
white = False


def fill():
    X.XSetForeground(d, gc, WHITE if white else BLACK)
    X.XFillRectangle(d, win, gc, x, y, w, h)
    X.XFlush(d)


event = ctypes.create_string_buffer(192)
shown = False
while True:
    X.XNextEvent(d, event)
    kind = ctypes.c_int.from_buffer(event).value
    if kind == EXPOSE:
        fill()
        if not shown:
            X.XSetInputFocus(d, win, 1, 0)  # RevertToPointerRoot, CurrentTime
            X.XSync(d, 0)
            shown = True
            print("shown", flush=True)
    elif kind == KEY_PRESS:
        at = time.time()
        white = not white
        fill()
        print(f"key {at:.6f} {int(white)}", flush=True)
