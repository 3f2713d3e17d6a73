# Watches a display's screen for drawing over one point: each drawing request
# that touches it (XDamage, raw rectangles, so every request is told) prints
# "damage <unix seconds>" as soon as the X server reports it. Prints "ready"
# once watching. Plain libX11 and libXdamage through ctypes.
import ctypes
import ctypes.util
import sys
import time

px, py = (int(v) for v in sys.argv[1:3])
X = ctypes.CDLL(ctypes.util.find_library("X11"))
XD = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
XD.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
XD.XDamageCreate.restype = ctypes.c_ulong
XD.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]

REPORT_RAW_RECTANGLES = 0
DAMAGE_NOTIFY = 0


class Rect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


class DamageNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("area", Rect), ("geometry", Rect)]


d = X.XOpenDisplay(None)
if not d:
    sys.exit("cannot open the display")
event_base, error_base = ctypes.c_int(), ctypes.c_int()
if not XD.XDamageQueryExtension(d, ctypes.byref(event_base), ctypes.byref(error_base)):
    sys.exit("the display has no DAMAGE extension")
XD.XDamageCreate(d, X.XDefaultRootWindow(d), REPORT_RAW_RECTANGLES)
X.XSync(d, 0)
print("ready", flush=True)

event = ctypes.create_string_buffer(192)
while True:
    X.XNextEvent(d, event)
    at = time.time()
    e = DamageNotify.from_buffer(event)
    if e.type != event_base.value + DAMAGE_NOTIFY:
        continue
    a = e.area
    if a.x <= px < a.x + a.width and a.y <= py < a.y + a.height:
        print(f"damage {at:.6f}", flush=True)
