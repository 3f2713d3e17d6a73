#include "linux_collab_windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "linux_main_thread.hpp"
// Xlib's macros (None, Status, Bool) clash with the headers above: they come
// last, and this file is compiled on its own.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>

namespace tr::app {
namespace {

using collab_host::CollabMonitor;
using collab_host::CollabWindowSpec;

int whole(double logical) { return static_cast<int>(std::lround(logical)); }

// The page is read again into the window's shape at most this often, and
// never sooner than four times what the last reading took: a viewer's moving
// pointer redraws the overlay every frame, and the readings must leave the
// main loop most of its time.
constexpr guint kReshapeMs = 40;
constexpr guint kReshapeShare = 4;

// The bubble's card head (its title and whom the person writes as) moves the
// window, as a title bar does: the page can ask its window for nothing, so
// the strip is where the page draws that head, 8 to 48 px from the window's
// top, less the card's close button at its right.
constexpr double kMoveStripTop = 8, kMoveStripBottom = 48, kMoveStripRightGap = 52;

// A see-through window is shaped to what its page draws, so the desktop
// shows everywhere else: where nothing blends windows the X server would show
// its clear pixels black over the whole desktop. A compositing manager may
// start or stop at any time, and one that stops leaves its windows to the X
// server at once, before this program hears of it: so the shape is kept
// whether or not one runs, and the window never has a form in which its
// clear pixels could show (a compositing manager blends what is inside it).
// A window that takes the pointer (the bubble) takes it only where its page
// draws. Shapes are set on the X window directly: GDK goes on painting the
// whole page, which is what the next shape is read from.
struct PageShape {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  guint timer = 0;
  guint gap_ms = kReshapeMs;                    // from one reading to the next
  gint64 read_at_us = 0;                        // when the last reading began
  bool reading = false;                         // our own draw of the page, which must not ask again
  bool input = true;                            // takes the pointer where its page draws
  std::optional<std::vector<XRectangle>> last;  // the page's rectangles as last set
};

PageShape* page_shape_of(GtkWidget* window) {
  return static_cast<PageShape*>(g_object_get_data(G_OBJECT(window), "tr-page-shape"));
}

void set_x_shape(GtkWidget* window, int kind, const std::vector<XRectangle>& rects, int dx, int dy) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), kind, dx, dy,
                          const_cast<XRectangle*>(rects.data()), static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

bool same_rects(const std::vector<XRectangle>& a, const std::vector<XRectangle>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const XRectangle& x, const XRectangle& y) {
    return x.x == y.x && x.y == y.y && x.width == y.width && x.height == y.height;
  });
}

// The pixels of an ARGB32 image at least half opaque, as rectangles: the
// runs of each row, a run that repeats the one above it joining it (a
// stroke's straight edges, the bubble's card). cairo's own region building
// takes half a second on a full screen of strokes.
std::vector<XRectangle> opaque_rectangles(cairo_surface_t* image) {
  const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  std::vector<XRectangle> rects;
  struct Run {
    int x0, x1;
    std::size_t rect;
  };
  std::vector<Run> above, here;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    here.clear();
    std::size_t a = 0;
    for (int x = 0; x < w;) {
      if ((row[x] >> 24) < 128) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < w && (row[x] >> 24) >= 128) ++x;
      while (a < above.size() && above[a].x0 < x0) ++a;
      if (a < above.size() && above[a].x0 == x0 && above[a].x1 == x) {
        ++rects[above[a].rect].height;
        here.push_back(Run{x0, x, above[a].rect});
      } else {
        rects.push_back(
            XRectangle{static_cast<short>(x0), static_cast<short>(y), static_cast<unsigned short>(x - x0), 1});
        here.push_back(Run{x0, x, rects.size() - 1});
      }
    }
    std::swap(above, here);
  }
  return rects;
}

gboolean reshape_to_page(gpointer data) {
  auto* s = static_cast<PageShape*>(data);
  s->timer = 0;
  const int w = gtk_widget_get_allocated_width(s->view), h = gtk_widget_get_allocated_height(s->view);
  if (w <= 0 || h <= 0 || !gtk_widget_get_realized(s->window)) return G_SOURCE_REMOVE;
  const gint64 began = g_get_monotonic_time();
  s->read_at_us = began;
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(image);
  s->reading = true;
  gtk_widget_draw(s->view, cr);
  s->reading = false;
  cairo_destroy(cr);
  cairo_surface_flush(image);
  std::vector<XRectangle> rects = opaque_rectangles(image);
  cairo_surface_destroy(image);
  if (!s->last || !same_rects(*s->last, rects)) {
    int dx = 0, dy = 0;
    gtk_widget_translate_coordinates(s->view, s->window, 0, 0, &dx, &dy);
    set_x_shape(s->window, ShapeBounding, rects, dx, dy);
    if (s->input) set_x_shape(s->window, ShapeInput, rects, dx, dy);
    // What the new shape uncovers was drawn, if at all, before it could be
    // seen: the X server keeps none of it.
    gtk_widget_queue_draw(s->window);
    s->last = std::move(rects);
  }
  const auto took_ms = static_cast<guint>((g_get_monotonic_time() - began) / 1000);
  s->gap_ms = std::max(kReshapeMs, took_ms * kReshapeShare);
  return G_SOURCE_REMOVE;
}

// A page that was read a while ago is read as soon as its draw is done; one
// that changes all the time (a stroke being drawn) every gap_ms.
void read_page_soon(PageShape* s) {
  if (s->timer != 0) return;
  const gint64 due = s->read_at_us + static_cast<gint64>(s->gap_ms) * 1000;
  const gint64 now = g_get_monotonic_time();
  s->timer = g_timeout_add(now >= due ? 0 : static_cast<guint>((due - now + 999) / 1000), reshape_to_page, s);
}

void shape_to_page(GtkWidget* window, WebKitWebView* view) {
  auto* s = new PageShape{window, GTK_WIDGET(view)};
  g_object_set_data_full(
      G_OBJECT(window), "tr-page-shape", s, +[](gpointer data) {
        auto* gone = static_cast<PageShape*>(data);
        if (gone->timer != 0) g_source_remove(gone->timer);
        delete gone;
      });
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                           if (PageShape* s = page_shape_of(w)) {
                             // Nothing shows, and the pointer passes, until the page has been read.
                             set_x_shape(w, ShapeBounding, {}, 0, 0);
                             if (s->input) set_x_shape(w, ShapeInput, {}, 0, 0);
                             s->last.reset();
                             read_page_soon(s);
                           }
                         }),
                         nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                           auto* s = static_cast<PageShape*>(data);
                           if (!s->reading) read_page_soon(s);
                           return FALSE;
                         }),
                         s);
}

}  // namespace

void apply_collab_window_look(GtkWidget* window, WebKitWebView* view, const CollabWindowSpec& spec) {
  GtkWindow* gw = GTK_WINDOW(window);
  if (spec.transparent && view != nullptr) {
    GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (rgba != nullptr) {
      // With an alpha channel the page's own background is all that is
      // drawn, blended where a compositing manager runs.
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    shape_to_page(window, view);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_window_unmaximize(gw);
  gtk_window_unfullscreen(gw);
  gtk_window_set_decorated(gw, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gw, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_resizable(gw, spec.resizable ? TRUE : FALSE);
  // Neither window takes the keyboard when it shows: the person may be
  // typing into something else. The bubble takes it once clicked into.
  gtk_window_set_focus_on_map(gw, FALSE);
  if (!spec.focused) {
    gtk_window_set_accept_focus(gw, FALSE);
  } else if (view != nullptr) {
    g_signal_connect(
        view, "button-press-event", G_CALLBACK(+[](GtkWidget* v, GdkEventButton* press, gpointer) -> gboolean {
          GtkWidget* top = gtk_widget_get_toplevel(v);
          if (!GTK_IS_WINDOW(top)) return FALSE;
          // Where a window manager runs it is asked; where none does, GDK gives the focus itself.
          if (!gtk_window_is_active(GTK_WINDOW(top))) gtk_window_present_with_time(GTK_WINDOW(top), press->time);
          if (press->type == GDK_BUTTON_PRESS && press->button == 1 && press->y >= kMoveStripTop &&
              press->y < kMoveStripBottom && press->x < gtk_widget_get_allocated_width(v) - kMoveStripRightGap) {
            gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<gint>(press->button),
                                       static_cast<gint>(press->x_root), static_cast<gint>(press->y_root), press->time);
            return TRUE;
          }
          return FALSE;
        }),
        nullptr);
  }
  if (spec.all_workspaces) gtk_window_stick(gw);
  const int w = whole(spec.width), h = whole(spec.height);
  gtk_window_set_default_size(gw, w, h);
  gtk_window_resize(gw, w, h);
  gtk_window_move(gw, whole(spec.x), whole(spec.y));
}

base::Result<std::optional<CollabMonitor>, std::string> ShellCollabWindows::primary_monitor() {
  using R = base::Result<std::optional<CollabMonitor>, std::string>;
  return on_main_thread<R>(
      []() -> R {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::optional<CollabMonitor>();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // No designated primary: the first monitor serves.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::optional<CollabMonitor>();
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // GDK gives logical pixels; the monitor is described in physical ones.
        const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
        return std::optional<CollabMonitor>(
            CollabMonitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                          static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)});
      },
      wait_);
}

base::Result<bool, std::string> ShellCollabWindows::window_exists(const std::string& label) {
  return on_main_thread<base::Result<bool, std::string>>(
      [this, label]() -> base::Result<bool, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        return shell_->window(label) != nullptr;
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::create_window(const CollabWindowSpec& spec) {
  const CollabWindowSpec* kept = nullptr;
  {
    std::lock_guard lock(specs_mutex_);
    kept = &(specs_[spec.label] = spec);
  }
  return on_main_thread<base::Result<void, std::string>>(
      [this, kept]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        WindowConfig config{kept->label, kept->url, kept->title, whole(kept->width), whole(kept->height), 0,
                            0,           false,     false};
        return shell_->open_window(
            config, [kept](GtkWidget* window, WebKitWebView* view) { apply_collab_window_look(window, view, *kept); });
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::set_ignore_cursor_events(const std::string& label, bool ignore) {
  return on_main_thread<base::Result<void, std::string>>(
      [this, label, ignore]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        GtkWidget* window = shell_->window(label);
        if (window == nullptr) return base::Err{"no window labelled `" + label + "`"};
        // The page's shape sets where the window takes the pointer, unless it takes none.
        PageShape* shape = page_shape_of(window);
        if (shape != nullptr) shape->input = !ignore;
        if (ignore) {
          // An empty input shape: the window takes no pointer input at all.
          cairo_region_t* none = cairo_region_create();
          gtk_widget_input_shape_combine_region(window, none);
          cairo_region_destroy(none);
        } else {
          gtk_widget_input_shape_combine_region(window, nullptr);
          if (shape != nullptr) {
            shape->last.reset();
            read_page_soon(shape);
          }
        }
        return base::ok_result;
      },
      wait_);
}

base::Result<void, std::string> ShellCollabWindows::close_window(const std::string& label) {
  return on_main_thread<base::Result<void, std::string>>(
      [this, label]() -> base::Result<void, std::string> {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        if (GtkWidget* window = shell_->window(label)) gtk_window_close(GTK_WINDOW(window));
        return base::ok_result;
      },
      wait_);
}

std::vector<std::string> ShellCollabWindows::window_labels() {
  using R = base::Result<std::vector<std::string>, std::string>;
  auto labels = on_main_thread<R>(
      [this]() -> R {
        if (shell_ == nullptr) return base::Err{std::string(kShellClosedText)};
        return shell_->window_labels();
      },
      wait_);
  return labels ? std::move(*labels) : std::vector<std::string>{};
}

}  // namespace tr::app
