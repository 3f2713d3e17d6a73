# A black window over the whole screen with a white square of SIDE pixels in
# its middle; prints "shown" once it is on the screen. Used as a host's screen
# whose shape the viewer's page must keep.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

side = int(sys.argv[1])
screen = Gdk.Screen.get_default()
width, height = screen.get_width(), screen.get_height()
css = Gtk.CssProvider()
css.load_from_data(b"window { background: #000000; } .square { background: #ffffff; }")
Gtk.StyleContext.add_provider_for_screen(screen, css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

window = Gtk.Window(type=Gtk.WindowType.POPUP)
window.move(0, 0)
window.set_default_size(width, height)
fixed = Gtk.Fixed()
square = Gtk.Box()
square.set_size_request(side, side)
square.get_style_context().add_class("square")
fixed.put(square, (width - side) // 2, (height - side) // 2)
window.add(fixed)


def shown(*_):
    # After the first frame has been drawn.
    GLib.timeout_add(200, lambda: print("shown", flush=True) or False)
    return False


window.connect("map-event", shown)
window.show_all()
Gtk.main()
