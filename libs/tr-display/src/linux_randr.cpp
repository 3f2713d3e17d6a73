// Displays, virtual displays and the keep-awake hold on an X server, through
// RandR and MIT-SCREEN-SAVER over xcb. Each pass opens its own connection, so
// a restarted server or a changed $DISPLAY is simply picked up.

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "tr/base/hex_id.hpp"
#include "tr/base/text.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/display/display_list.hpp"
#include "tr/display/virtual_display.hpp"

namespace tr::display {
namespace {

using base::Err;

// xcb hands over replies and errors as malloc'ed blocks that the caller must free. XReply does
// that on each return path, so the many early returns below leak nothing.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

// Owns one xcb connection, and whatever the server ties to it (a selection owner, a screen saver
// suspension) ends when it is destroyed. The sizes are those at connect time; code that changes
// the framebuffer asks for the geometry again. Copying is deleted because two owners would
// disconnect twice.
struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint16_t width = 0, height = 0;
  std::uint32_t width_mm = 0, height_mm = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (conn) xcb_disconnect(conn);
  }
};

// For error texts: with no name given, it shows the $DISPLAY value that xcb_connect would use.
std::string label_of(const std::string& x_display) {
  if (!x_display.empty()) return x_display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// Fails with a display text naming the display.
base::Result<std::unique_ptr<Connection>, std::string> connect(const std::string& x_display) {
  auto c = std::make_unique<Connection>();
  int screen_index = 0;
  c->conn = xcb_connect(x_display.empty() ? nullptr : x_display.c_str(), &screen_index);
  // xcb_connect returns an object even when it fails, so the error code has to be asked for. The
  // early return still releases that object through Connection's destructor.
  if (const int code = xcb_connection_has_error(c->conn)) {
    return Err{base::fill(base::fill("cannot open X display \"{}\" (xcb error {})", label_of(x_display)),
                          std::to_string(code))};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
  // Steps to the screen the display name chose: ":0.1" gives index 1 and so one step. Running out
  // of screens leaves rem at 0, which is refused next.
  for (int i = 0; it.rem > 0 && i < screen_index; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Err{base::fill("X display \"{}\" has no screen", label_of(x_display))};
  c->root = it.data->root;
  c->width = it.data->width_in_pixels;
  c->height = it.data->height_in_pixels;
  c->width_mm = it.data->width_in_millimeters;
  c->height_mm = it.data->height_in_millimeters;
  return c;
}

// RandR version of the server, 0.0 when it has none.
std::pair<std::uint32_t, std::uint32_t> randr_version(xcb_connection_t* conn) {
  // This block belongs to the connection's cache and must not be freed, which is why it is not an
  // XReply.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (!ext || !ext->present) return {0, 0};
  // Tells the server that this client speaks up to 1.5. The answer decides what is used later:
  // listing needs 1.3, monitors need 1.5.
  XReply<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
  if (!v) return {0, 0};
  return {v->major_version, v->minor_version};
}

// The major number decides first, so 2.0 satisfies 1.5, while 1.2 does not satisfy 1.3.
bool at_least(std::pair<std::uint32_t, std::uint32_t> v, std::uint32_t major, std::uint32_t minor) {
  return v.first > major || (v.first == major && v.second >= minor);
}

double mode_refresh(const xcb_randr_mode_info_t& m) {
  return capture::mode_refresh_hz(m.dot_clock, m.htotal, m.vtotal, (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0,
                                  (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0);
}

// Compares the start of the name without regard to case: "eDP-1" and "LVDS1" are built in, "DP-1"
// and "HDMI-1" are not.
bool builtin_output(std::string_view name) {
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"}) {
    if (name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin(),
                                                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  }
  return false;
}

// Rates of the virtual displays this process made (a RandR monitor carries
// none), and the framebuffer size from before the first of them, which
// removals give back.
std::mutex g_rates_mutex;
// Keyed by display number, as RandrVirtualMonitor::number gives it. An empty map means this
// process has no virtual display, which is when create records the base size below. Both are read
// and written under g_rates_mutex.
std::map<std::uint32_t, double> g_virtual_rates;
std::uint32_t g_base_width = 0, g_base_height = 0;

// Answers 0 for a monitor this process did not make, since its rate is not known here.
double virtual_rate(std::uint32_t number) {
  std::lock_guard lock(g_rates_mutex);
  auto it = g_virtual_rates.find(number);
  return it == g_virtual_rates.end() ? 0 : it->second;
}

class RandrEnumerator final : public DisplayEnumerator {
 public:
  explicit RandrEnumerator(std::string x_display) : x_display_(std::move(x_display)) {}

  // Reads the outputs, works out which of them mirror another, picks the main one, and then adds
  // the monitors that have no output. An output or CRTC that does not answer is passed over; only
  // a failed connection, an old RandR or a missing resource list fails the pass.
  base::Result<Pass, DisplayError> pass(bool online) override {
    auto opened = connect(x_display_);
    if (!opened) return Err{DisplayError::other(opened.error())};
    Connection& c = **opened;
    const auto version = randr_version(c.conn);
    if (!at_least(version, 1, 3)) {
      return Err{DisplayError::other(base::fill("XRandR display list failed (RandR {} on this X server)",
                                                std::to_string(version.first) + "." + std::to_string(version.second)))};
    }
    XReply<xcb_generic_error_t> error;
    // xcb writes the error through a plain pointer, so it is handed to `error` right after the
    // call to be freed.
    xcb_generic_error_t* raw = nullptr;
    XReply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        c.conn, xcb_randr_get_screen_resources_current(c.conn, c.root), &raw));
    error.reset(raw);
    if (!res) return Err{list_failed(error.get())};
    XReply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c.conn, xcb_randr_get_output_primary(c.conn, c.root), nullptr));
    // A missing reply only means that no primary is known; the main display is then chosen further
    // down.
    const xcb_randr_output_t primary_output = primary ? primary->output : 0;

    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
    auto find_mode = [&](xcb_randr_mode_t id) -> const xcb_randr_mode_info_t* {
      for (int i = 0; i < mode_count; ++i)
        if (modes[i].id == id) return &modes[i];
      return nullptr;
    };

    // Keeps the CRTC and the primary flag beside the raw display, because mirrors can be settled
    // only once each output has been read.
    struct Seen {
      RawDisplay raw;
      xcb_randr_crtc_t crtc = 0;
      bool primary = false;
    };
    std::vector<Seen> seen;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int output_count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    for (int i = 0; i < output_count; ++i) {
      XReply<xcb_randr_get_output_info_reply_t> out(xcb_randr_get_output_info_reply(
          c.conn, xcb_randr_get_output_info(c.conn, outputs[i], res->config_timestamp), nullptr));
      if (!out) continue;
      const bool active = out->crtc != 0;
      const bool connected = out->connection == XCB_RANDR_CONNECTION_CONNECTED;
      // The online pass also takes a connected output without a CRTC; the normal pass wants a
      // CRTC, whatever the connection state says.
      if (online ? !(connected || active) : !active) continue;
      Seen s;
      s.raw.number = outputs[i];
      s.crtc = out->crtc;
      s.primary = outputs[i] == primary_output;
      const std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(out.get())),
                                  static_cast<std::size_t>(xcb_randr_get_output_info_name_length(out.get())));
      s.raw.builtin = builtin_output(name);
      const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(out.get());
      for (int m = 0; m < xcb_randr_get_output_info_modes_length(out.get()); ++m) {
        if (const xcb_randr_mode_info_t* info = find_mode(ids[m])) {
          s.raw.modes.push_back(RawMode{{mode_refresh(*info), info->width, info->height, info->width, info->height}});
        }
      }
      if (active) {
        XReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            c.conn, xcb_randr_get_crtc_info(c.conn, out->crtc, res->config_timestamp), nullptr));
        // Without a mode the display keeps empty bounds and no current mode, so it takes no part
        // in the mirror search and cannot become main.
        if (crtc && crtc->mode != 0) {
          s.raw.bounds = {static_cast<double>(crtc->x), static_cast<double>(crtc->y), static_cast<double>(crtc->width),
                          static_cast<double>(crtc->height)};
          const xcb_randr_mode_info_t* info = find_mode(crtc->mode);
          // The CRTC's size is the rotated picture; points and pixels are one on X11.
          s.raw.current =
              DisplayMode{info ? mode_refresh(*info) : 0, crtc->width, crtc->height, crtc->width, crtc->height};
        }
      }
      seen.push_back(std::move(s));
    }

    // Outputs that show the same picture (one CRTC, or CRTCs with the same
    // rectangle) mirror the primary among them, else the first.
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i].raw.current) continue;
      // An output matches itself as well, so a source is found for each display that has a current
      // mode, and one that matches nothing else becomes its own source.
      auto same = [&](const Seen& o) {
        return o.raw.current && (o.crtc == seen[i].crtc || o.raw.bounds == seen[i].raw.bounds);
      };
      const Seen* source = nullptr;
      for (const Seen& o : seen)
        if (same(o) && o.primary) source = &o;
      if (!source)
        for (const Seen& o : seen)
          if (same(o)) {
            source = &o;
            break;
          }
      // For outputs A and B on the same rectangle with B primary, A gets B's number and B gets
      // nothing. With neither primary, A is the first match, so B mirrors A.
      if (source && source != &seen[i]) seen[i].raw.mirrors = source->raw.number;
    }

    Pass result;
    for (Seen& s : seen) {
      // A primary output that shows nothing does not count; the first display with a picture that
      // mirrors no other takes its place.
      if (s.primary && s.raw.current) result.main_number = s.raw.number;
    }
    if (!result.main_number) {
      for (const Seen& s : seen)
        if (s.raw.current && !s.raw.mirrors) {
          result.main_number = s.raw.number;
          break;
        }
    }
    for (Seen& s : seen) result.displays.push_back(std::move(s.raw));
    // Comes after the mirror search, so a virtual monitor is not taken for a mirror of an output.
    // Servers with 1.3 or 1.4 still get their outputs listed.
    if (at_least(version, 1, 5)) add_output_less_monitors(c, result);
    return result;
  }

 private:
  static DisplayError list_failed(const xcb_generic_error_t* error) {
    return DisplayError::other(
        base::fill("XRandR display list failed (X error {})", std::to_string(error ? error->error_code : 0)));
  }

  // Monitors without outputs are virtual displays (ours or another program's).
  static void add_output_less_monitors(Connection& c, Pass& result) {
    // The last argument asks for active monitors only, unlike the removal code, which looks at all
    // of them.
    XReply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c.conn, xcb_randr_get_monitors(c.conn, c.root, 1), nullptr));
    if (!monitors) return;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& m = *it.data;
      // Monitors that have outputs are already covered by the output loop and would be listed
      // twice.
      if (m.nOutput != 0) continue;
      RawDisplay raw;
      // The same formula as RandrVirtualMonitor::number, so the rate stored by create is found and
      // a display keeps one id from creation to listing.
      raw.number = kMonitorNumberBit | m.name;
      raw.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                    static_cast<double>(m.height)};
      const DisplayMode mode{virtual_rate(raw.number), m.width, m.height, m.width, m.height};
      raw.current = mode;
      raw.modes.push_back(RawMode{mode});
      raw.main = m.primary != 0;
      result.displays.push_back(std::move(raw));
    }
  }

  std::string x_display_;
};

// RRSetMonitor for a monitor without outputs, sent as the bytes the protocol
// gives: libxcb 1.15's generated request trips an assertion on its padding.
xcb_void_cookie_t send_set_monitor(xcb_connection_t* conn, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
  // xcb fills in the major opcode and the length when it sends, so both start at 0.
  struct {
    std::uint8_t major_opcode;
    std::uint8_t minor_opcode;
    std::uint16_t length;
    xcb_window_t window;
  } header{0, XCB_RANDR_SET_MONITOR, 0, root};
  // The bytes go out as they lie in memory, so padding in either struct would corrupt the request.
  // Together they make 32 bytes, a multiple of the 4 that X requests are counted in.
  static_assert(sizeof header == 8 && sizeof(xcb_randr_monitor_info_t) == 24);
  xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  struct iovec parts[4];
  // xcb_send_request may use the two entries before the pointer it is given, so the data starts at
  // index 2 and the first two are left for it.
  parts[2].iov_base = &header;
  parts[2].iov_len = sizeof header;
  parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(&info);
  parts[3].iov_len = sizeof info;
  xcb_void_cookie_t cookie;
  // Sent as checked, so the caller can collect a failure with xcb_request_check instead of finding
  // it in the event queue.
  cookie.sequence = xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &request);
  return cookie;
}

// Code 0 stands for a failure that came without an error object.
std::string x_error_text(const xcb_generic_error_t* error) {
  return "X error " + std::to_string(error ? error->error_code : 0);
}

// Adding 0.5 before the cut rounds to the nearest: 1920 pixels are 537.6 mm and give 538.
std::uint32_t millimetres(std::uint32_t pixels) {
  return static_cast<std::uint32_t>(pixels * kVirtualMillimetresPerPixel + 0.5);
}

// Shrinks the framebuffer to what the CRTCs and the monitors still cover, but
// not below `floor_w` x `floor_h`; it never grows here.
void give_back_screen(Connection& c, std::uint32_t floor_w, std::uint32_t floor_h) {
  // Starts at the floor and grows with each rectangle still in use: a CRTC ending at 1920 and a
  // monitor from 1920 to 3200 need a width of 3200.
  std::uint32_t need_w = floor_w, need_h = floor_h;
  XReply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c.conn, xcb_randr_get_screen_resources_current(c.conn, c.root), nullptr));
  // Without the CRTC list the room still in use is unknown, so the framebuffer stays as it is.
  if (!res) return;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
    XReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
        c.conn, xcb_randr_get_crtc_info(c.conn, crtcs[i], res->config_timestamp), nullptr));
    if (!crtc || crtc->mode == 0) continue;
    // The 16-bit position and size are added as int, so the sum cannot wrap; a rectangle that ends
    // left of the origin counts as 0.
    need_w = std::max<std::uint32_t>(need_w, std::max(0, crtc->x + crtc->width));
    need_h = std::max<std::uint32_t>(need_h, std::max(0, crtc->y + crtc->height));
  }
  // Asks for inactive monitors too, so their regions are not cut off either.
  XReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c.conn, xcb_randr_get_monitors(c.conn, c.root, 0), nullptr));
  if (monitors) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      need_w = std::max<std::uint32_t>(need_w, std::max(0, it.data->x + it.data->width));
      need_h = std::max<std::uint32_t>(need_h, std::max(0, it.data->y + it.data->height));
    }
  }
  XReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c.conn, xcb_get_geometry(c.conn, c.root), nullptr));
  // The current size is asked for here because the one in Connection dates from when it was
  // opened. When neither side is larger than needed, there is nothing to give back.
  if (!geometry || (geometry->width <= need_w && geometry->height <= need_h)) return;
  // Each side is limited separately: 3200x1440 with a need of 1920x1600 becomes 1920x1440, so the
  // height is not raised.
  const std::uint32_t w = std::min<std::uint32_t>(geometry->width, need_w);
  const std::uint32_t h = std::min<std::uint32_t>(geometry->height, need_h);
  // The check waits until the server has handled the request and takes any error off the
  // connection. A refusal is dropped, as the larger framebuffer still holds everything.
  XReply<xcb_generic_error_t> error(xcb_request_check(
      c.conn, xcb_randr_set_screen_size_checked(c.conn, c.root, static_cast<std::uint16_t>(w),
                                                static_cast<std::uint16_t>(h), millimetres(w), millimetres(h))));
}

// Our monitors are named "TOVAK-VIRTUAL-<pid>-<n>-<token>-<W>x<H>", W x H
// the framebuffer's size before it was added (older builds named them
// "TOVAK-VIRTUAL-<pid>-<n>"). The name is also an X selection that the
// maker's connection owns, taken before the monitor is added: the X server
// drops the owner when that connection closes, however its process ended,
// so a monitor of ours without an owner has no living maker. This holds
// across pid namespaces, reused pids and makers on other machines alike.
constexpr std::string_view kMonitorPrefix = "TOVAK-VIRTUAL-";

struct OurMonitor {
  std::uint32_t before_w = 0, before_h = 0;  // 0: not in the name
};

// Nothing means the monitor is not ours; an OurMonitor with zeros means it is ours but names no
// size. A name ending in "-1920x1080" gives 1920 and 1080, while one ending in "-4120-2" has no
// "x" and gives zeros.
std::optional<OurMonitor> parse_our_monitor(std::string_view name) {
  if (!name.starts_with(kMonitorPrefix)) return std::nullopt;
  OurMonitor m;
  const auto dash = name.rfind('-'), x = name.rfind('x');
  if (dash != std::string_view::npos && x != std::string_view::npos && x > dash + 1) {
    const auto number = [](std::string_view digits, std::uint32_t& out) {
      // Five digits are enough for a 16-bit framebuffer size and keep the value from overflowing.
      if (digits.empty() || digits.size() > 5) return false;
      std::uint32_t v = 0;
      for (char ch : digits) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(ch - '0');
      }
      out = v;
      return true;
    };
    // If either number is bad, both are reset, so a size is not left half read.
    if (!number(name.substr(dash + 1, x - dash - 1), m.before_w) || !number(name.substr(x + 1), m.before_h))
      m = OurMonitor{};
  }
  return m;
}

// A failed lookup gives an empty name, which parse_our_monitor refuses, so that monitor is left
// alone. The length is passed because the reply's text has no terminating zero.
std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  XReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr));
  if (!reply) return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// Removes the monitors of ours whose maker's connection is gone and gives
// their region back. Under a server grab, so that no maker adds or claims a
// monitor between the look and the removal.
std::size_t remove_abandoned_monitors(Connection& c) {
  if (!at_least(randr_version(c.conn), 1, 5)) return 0;
  // Other clients' requests wait until the ungrab, while those of this connection go on. The way
  // from here to the ungrab has no early return, so the server is not left grabbed.
  xcb_grab_server(c.conn);
  std::size_t removed = 0;
  // Starts at the largest value so that the first removed monitor sets the floor.
  std::uint32_t floor_w = UINT32_MAX, floor_h = UINT32_MAX;
  XReply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c.conn, xcb_randr_get_monitors(c.conn, c.root, 0), nullptr));
  if (monitors) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t& m = *it.data;
      if (m.nOutput != 0) continue;
      const auto ours = parse_our_monitor(atom_name(c.conn, m.name));
      if (!ours) continue;
      XReply<xcb_get_selection_owner_reply_t> owner(
          xcb_get_selection_owner_reply(c.conn, xcb_get_selection_owner(c.conn, m.name), nullptr));
      // No answer is treated like a living owner: the monitor is removed only when the server says
      // that nobody owns the name.
      if (!owner || owner->owner != XCB_NONE) continue;
      XReply<xcb_generic_error_t> error(
          xcb_request_check(c.conn, xcb_randr_delete_monitor_checked(c.conn, c.root, m.name)));
      // A monitor that could not be deleted is not counted and does not lower the floor, as its
      // region is still in use.
      if (error) continue;
      ++removed;
      // It was added at the framebuffer's right edge, which was then where it starts.
      floor_w = std::min<std::uint32_t>(floor_w, ours->before_w ? ours->before_w : std::max<int>(0, m.x));
      // With two left behind, named 1920x1080 and 3200x1080, the floor becomes the older
      // 1920x1080. A name without a size gives a height of 0, which leaves the height to the CRTCs
      // and remaining monitors.
      floor_h = std::min<std::uint32_t>(floor_h, ours->before_h);
    }
  }
  // Done before the ungrab, so no new monitor can be placed in the region while it is being cut
  // off.
  if (removed) give_back_screen(c, floor_w, floor_h);
  xcb_ungrab_server(c.conn);
  // The ungrab has no reply to wait for, so without a flush it could stay in the output buffer and
  // keep other clients waiting.
  xcb_flush(c.conn);
  return removed;
}

// A RandR monitor over a region added at the right edge of the framebuffer.
// Removal deletes the monitor and gives the region back, never shrinking the
// framebuffer below its size from before our first virtual display or below
// what the CRTCs and the remaining monitors still cover. Its connection owns
// the selection of its name for as long as it exists.
class RandrVirtualMonitor final : public VirtualMonitor {
 public:
  // Takes over the connection that already owns the selection of this name.
  RandrVirtualMonitor(std::unique_ptr<Connection> c, xcb_atom_t name) : c_(std::move(c)), name_(name) {}

  // The order matters: the monitor is deleted before the room is given back, because
  // give_back_screen counts the monitors that are still there. The connection closes after this
  // body, so the name keeps its owner until the monitor is gone.
  ~RandrVirtualMonitor() override {
    std::uint32_t original_w = 0, original_h = 0;
    {
      std::lock_guard lock(g_rates_mutex);
      g_virtual_rates.erase(number());
      // Copied under the lock, so the lock is not held during the X requests below.
      original_w = g_base_width;
      original_h = g_base_height;
    }
    XReply<xcb_generic_error_t> error(
        xcb_request_check(c_->conn, xcb_randr_delete_monitor_checked(c_->conn, c_->root, name_)));
    // The floor is the size from before the first virtual display: with two added to 1920x1080,
    // removing the first keeps the room the second covers, and removing the second returns to
    // 1920x1080.
    give_back_screen(*c_, original_w, original_h);
  }

  std::uint32_t number() const override { return kMonitorNumberBit | name_; }
  Connection& connection() { return *c_; }

 private:
  std::unique_ptr<Connection> c_;
  xcb_atom_t name_;
};

class RandrVirtualPlatform final : public VirtualDisplayPlatform {
 public:
  explicit RandrVirtualPlatform(std::string x_display) : x_display_(std::move(x_display)) {}

  base::Result<void, std::string> supported() override {
    auto c = connect(x_display_);
    if (!c) return Err{std::move(c.error())};
    if (!at_least(randr_version((*c)->conn), 1, 5)) return Err{std::string(kVirtualSupportReason)};
    return base::ok_result;
  }

  // An X server that cannot be reached counts as nothing removed.
  std::size_t remove_abandoned() override {
    auto c = connect(x_display_);
    return c ? remove_abandoned_monitors(**c) : 0;
  }

  // Clears leftovers, claims a unique name, grows the framebuffer to the right and places a
  // monitor over the new region. Up to the growing, a failure needs no undoing, since closing the
  // connection drops the claim; after it, the monitor object does the cleaning up.
  base::Result<std::unique_ptr<VirtualMonitor>, std::string> create(const VirtualSize& size) override {
    auto opened = connect(x_display_);
    if (!opened) return Err{std::move(opened.error())};
    std::unique_ptr<Connection> c = std::move(opened.value());
    // What makers that died left behind goes first, and its room with it.
    remove_abandoned_monitors(*c);
    // Asked for after the cleanup, which may have shrunk the framebuffer; the size in the
    // Connection would be out of date.
    XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c->conn, xcb_get_geometry(c->conn, c->root), nullptr));
    XReply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c->conn, xcb_randr_get_screen_size_range(c->conn, c->root), nullptr));
    if (!geometry || !range) return Err{not_created("the X screen did not answer")};
    const std::uint32_t old_w = geometry->width, old_h = geometry->height;
    // The width adds up but the height only rises to fit: 1280x1440 beside a 1920x1080 screen
    // needs 3200x1440.
    const std::uint32_t new_w = old_w + size.width, new_h = std::max(old_h, size.height);
    if (new_w > range->max_width || new_h > range->max_height) {
      return Err{
          not_created(base::fill(base::fill(base::fill(base::fill("the X screen cannot grow to {}x{}; its largest "
                                                                  "size is {}x{}",
                                                                  std::to_string(new_w)),
                                                       std::to_string(new_h)),
                                            std::to_string(range->max_width)),
                                 std::to_string(range->max_height)))};
    }
    // The counter separates the displays of this platform object, and the size at the end lets
    // another process give the room back if this one dies.
    const std::string name = std::string(kMonitorPrefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(++counter_) + "-" + token_ + "-" + std::to_string(old_w) + "x" +
                             std::to_string(old_h);
    // The 0 has the server create the atom if the name is new, instead of answering that there is
    // none.
    XReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        c->conn, xcb_intern_atom(c->conn, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    if (!atom) return Err{not_created("the X server gave no name for the monitor")};
    // Claimed before the monitor exists, since remove_abandoned_monitors in another process would
    // take a monitor without an owner for a leftover.
    if (!own_selection(*c, atom->atom)) return Err{not_created("the X server did not let it claim its name")};
    // The framebuffer has to grow first, so that the monitor's region lies inside it.
    XReply<xcb_generic_error_t> grow(xcb_request_check(
        c->conn, xcb_randr_set_screen_size_checked(
                     c->conn, c->root, static_cast<std::uint16_t>(new_w), static_cast<std::uint16_t>(new_h),
                     static_cast<std::uint32_t>(new_w * kVirtualMillimetresPerPixel + 0.5),
                     static_cast<std::uint32_t>(new_h * kVirtualMillimetresPerPixel + 0.5))));
    if (grow) return Err{not_created("growing the X screen failed with " + x_error_text(grow.get()))};
    xcb_randr_monitor_info_t info{};
    info.name = atom->atom;
    info.primary = 0;
    info.automatic = 0;
    info.nOutput = 0;
    // The old width is the first column of the new region: on a 1920 wide screen the monitor
    // starts at x = 1920.
    info.x = static_cast<std::int16_t>(old_w);
    info.y = 0;
    info.width = static_cast<std::uint16_t>(size.width);
    info.height = static_cast<std::uint16_t>(size.height);
    info.width_in_millimeters = static_cast<std::uint32_t>(size.width * kVirtualMillimetresPerPixel + 0.5);
    info.height_in_millimeters = static_cast<std::uint32_t>(size.height * kVirtualMillimetresPerPixel + 0.5);
    {
      std::lock_guard lock(g_rates_mutex);
      // Recorded for the first display only. For a second one old_w already includes the first,
      // and using it would keep that room after both are gone.
      if (g_virtual_rates.empty()) {
        g_base_width = old_w;
        g_base_height = old_h;
      }
      g_virtual_rates[kMonitorNumberBit | atom->atom] = size.refresh_hz;
    }
    // From here the monitor object gives the region back, whatever happens next.
    auto monitor = std::make_unique<RandrVirtualMonitor>(std::move(c), atom->atom);
    // `c` has been moved into the monitor, so the connection is reached through it from here on.
    Connection* conn = &monitor->connection();
    XReply<xcb_generic_error_t> set(xcb_request_check(conn->conn, send_set_monitor(conn->conn, conn->root, info)));
    // Returning destroys the monitor object, whose destructor forgets the rate and shrinks the
    // framebuffer again.
    if (set) return Err{not_created("adding the RandR monitor failed with " + x_error_text(set.get()))};
    return std::unique_ptr<VirtualMonitor>(std::move(monitor));
  }

 private:
  static std::string not_created(const std::string& why) { return "virtual display was not created (" + why + ")"; }

  // Makes the connection the owner of the selection `name` through a window
  // of its own, which goes with the connection.
  static bool own_selection(Connection& c, xcb_atom_t name) {
    // A selection is owned by a window, so a 1x1 input-only one is made for it. It is not mapped
    // and shows nothing.
    const xcb_window_t window = xcb_generate_id(c.conn);
    XReply<xcb_generic_error_t> made(xcb_request_check(
        c.conn, xcb_create_window_checked(c.conn, 0, window, c.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                          XCB_COPY_FROM_PARENT, 0, nullptr)));
    if (made) return false;
    // This request has no reply that tells whether it worked, so the owner is read back and
    // compared with our window.
    xcb_set_selection_owner(c.conn, window, name, XCB_CURRENT_TIME);
    XReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c.conn, xcb_get_selection_owner(c.conn, name), nullptr));
    return owner && owner->owner == window;
  }

  std::string x_display_;
  // Atomic, so creations running at the same time on this object get different numbers.
  std::atomic<std::uint32_t> counter_{0};
  // Tells this process's names from those of another with the same pid
  // (another pid namespace or machine).
  const std::string token_ = base::random_hex(4);
};

// Shares one screen saver suspension among any number of holds. The first hold opens a connection
// and suspends, later ones only add an id, and the release of the last id resumes and closes the
// connection. mu_ guards the ids and the connection together, so a hold cannot slip in between the
// last release and the closing.
class ScreensaverKeeper final : public AwakeKeeper {
 public:
  explicit ScreensaverKeeper(std::string x_display) : x_display_(std::move(x_display)) {}
  // Destroying conn_ closes the connection, and the server then ends the suspension even if ids
  // are still held.
  ~ScreensaverKeeper() override = default;

  std::uint32_t hold() override {
    std::lock_guard lock(mu_);
    if (held_.empty()) {
      auto opened = connect(x_display_);
      if (!opened) return 0;
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data((*opened)->conn, &xcb_screensaver_id);
      if (!ext || !ext->present) return 0;
      // Suspending came with version 1.1 of the extension, so the version is agreed on before it
      // is asked for.
      XReply<xcb_screensaver_query_version_reply_t> v(xcb_screensaver_query_version_reply(
          (*opened)->conn, xcb_screensaver_query_version((*opened)->conn, 1, 1), nullptr));
      if (!v) return 0;
      // The server keeps the suspension while this connection lives.
      XReply<xcb_generic_error_t> error(
          xcb_request_check((*opened)->conn, xcb_screensaver_suspend_checked((*opened)->conn, 1)));
      if (error) return 0;
      // Stored only after the suspension succeeded. A failure above leaves no connection and no
      // ids, so the next hold tries again from the start.
      conn_ = std::move(opened.value());
    }
    // Skips 0, which callers read as no hold: after 4294967295 the counter wraps to 0 and is
    // raised once more to 1.
    const std::uint32_t id = ++next_id_ == 0 ? ++next_id_ : next_id_;
    held_.insert(id);
    return id;
  }

  void release(std::uint32_t id) override {
    std::lock_guard lock(mu_);
    // Id 0, an unknown id and a second release of the same id erase nothing and stop here, as does
    // a release while other ids remain.
    if (held_.erase(id) == 0 || !held_.empty()) return;
    if (conn_) {
      // Waits for the server to handle the resume before the connection goes.
      XReply<xcb_generic_error_t> error(
          xcb_request_check(conn_->conn, xcb_screensaver_suspend_checked(conn_->conn, 0)));
      conn_.reset();
    }
  }

 private:
  std::string x_display_;
  std::mutex mu_;
  std::set<std::uint32_t> held_;
  std::uint32_t next_id_ = 0;
  std::unique_ptr<Connection> conn_;
};

}  // namespace

// An empty name is kept as it is and resolved at each connect, not here, so making the object
// cannot fail for want of a server.
std::unique_ptr<DisplayEnumerator> make_randr_enumerator(std::string x_display) {
  return std::make_unique<RandrEnumerator>(std::move(x_display));
}

std::unique_ptr<VirtualDisplayPlatform> make_randr_virtual_platform(std::string x_display) {
  return std::make_unique<RandrVirtualPlatform>(std::move(x_display));
}

// Shared because a delayed release on a detached thread holds on to the keeper after the display
// handle is gone.
std::shared_ptr<AwakeKeeper> make_screensaver_keeper(std::string x_display) {
  return std::make_shared<ScreensaverKeeper>(std::move(x_display));
}

}  // namespace tr::display
