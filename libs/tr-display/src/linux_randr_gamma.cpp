// Gamma tables through RandR CRTC gamma on X11 (xcb: a server error comes
// back as a value, never ends the process). X ramps must keep the CRTC's own
// size, so blanking writes full-size black ramps.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "tr/display/gamma.hpp"

namespace tr::display {
namespace {

using base::Err;
using base::Result;

// xcb_connect returns a connection object even when it fails, and that one also has to go to
// xcb_disconnect, so the destructor covers failed opens too.
struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

// Owns a reply that xcb allocated with malloc. It is null when the request failed, so test it
// before using ->. A copy would free the same block twice, hence the deleted copies.
template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { std::free(p); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Names the display in error texts: with an empty name xcb_connect falls back to DISPLAY, so that
// is what gets reported.
std::string shown(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env && *env ? env : "(DISPLAY is not set)";
}

// Turns an id made by list_displays back into a CRTC number: "cg-63" goes 0, 6, 6 * 10 + 3 = 63.
// "cg-", "cg-4x" and "cg-0" are refused.
Result<xcb_randr_crtc_t, std::string> crtc_of(const std::string& id) {
  constexpr std::string_view kPrefix = "cg-";
  if (id.rfind(kPrefix, 0) != 0 || id.size() == kPrefix.size() || id.size() > kPrefix.size() + 10) {
    return Err{std::string("invalid display id")};
  }
  // At most ten digits get here, so the largest value, 9999999999, fits 64 bits and the range
  // check below can reject it before the 32-bit cast.
  std::uint64_t n = 0;
  for (char ch : id.substr(kPrefix.size())) {
    if (ch < '0' || ch > '9') return Err{std::string("invalid display id")};
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (n == 0 || n > 0xFFFFFFFFULL) return Err{std::string("invalid display id")};
  return static_cast<xcb_randr_crtc_t>(n);
}

// Keeps only the display name. Each operation opens its own connection and closes it on return; a
// ramp outlives that connection because the server holds it per CRTC.
class RandrGamma final : public GammaBackend {
 public:
  explicit RandrGamma(std::string name) : name_(std::move(name)) {}

  Result<std::vector<std::string>, std::string> list_displays() override {
    Connection conn;
    if (auto opened = open(conn); !opened) return Err{std::move(opened).error()};
    Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
        conn.c, xcb_randr_get_screen_resources_current(conn.c, conn.root), nullptr));
    if (!res) return Err{std::string("RandR display list failed")};
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.p);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(res.p);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      // One round trip per CRTC. A CRTC that gives no reply, has no mode or drives no output is
      // skipped, as it shows nothing.
      Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
          conn.c, xcb_randr_get_crtc_info(conn.c, crtcs[i], res->config_timestamp), nullptr));
      if (info && info->mode != XCB_NONE && info->num_outputs > 0) ids.push_back("cg-" + std::to_string(crtcs[i]));
    }
    // An empty list is an error, so a caller can't take "nothing to blank" for success.
    if (ids.empty()) return Err{std::string("no displays are attached")};
    return ids;
  }

  Result<SavedGamma, std::string> read_gamma(const std::string& id) override {
    Connection conn;
    if (auto opened = open(conn); !opened) return Err{std::move(opened).error()};
    auto crtc = crtc_of(id);
    if (!crtc) return Err{std::move(crtc).error()};
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_crtc_gamma_reply_t> g(
        xcb_randr_get_crtc_gamma_reply(conn.c, xcb_randr_get_crtc_gamma(conn.c, *crtc), &error));
    if (!g) return Err{x_error_text(error)};
    if (g->size == 0) return Err{std::string("0 entries")};
    SavedGamma saved;
    // Scales 0..65535 to 0..1, the form that set() converts back when the tables are restored.
    auto take = [&](const std::uint16_t* ramp, std::vector<float>& out) {
      out.reserve(g->size);
      for (std::uint16_t i = 0; i < g->size; ++i) out.push_back(static_cast<float>(ramp[i]) / 65535.0F);
    };
    take(xcb_randr_get_crtc_gamma_red(g.p), saved.red);
    take(xcb_randr_get_crtc_gamma_green(g.p), saved.green);
    take(xcb_randr_get_crtc_gamma_blue(g.p), saved.blue);
    return saved;
  }

  Result<void, std::string> blank(const std::string& id) override {
    return set(id, [](std::size_t size) {
      SavedGamma black;
      black.red.assign(size, 0.0F);
      black.green = black.red;
      black.blue = black.red;
      return black;
    });
  }

  // Ignores the CRTC's current size; set() compares it with the tables and returns an error if,
  // say, 256 saved entries meet a CRTC that now has 1024.
  Result<void, std::string> write_gamma(const std::string& id, const SavedGamma& tables) override {
    return set(id, [&tables](std::size_t) { return tables; });
  }

  void reset_gamma(const std::string& id) override {
    (void)set(id, [](std::size_t size) {
      SavedGamma linear;
      // With 256 entries, entry 128 becomes 128 / 255, about 0.502. A single entry gets 1.0, which
      // avoids dividing by zero.
      for (std::size_t i = 0; i < size; ++i) linear.red.push_back(size > 1 ? float(i) / float(size - 1) : 1.0F);
      linear.green = linear.red;
      linear.blue = linear.red;
      return linear;
    });
  }

 private:
  // Fills conn for the caller, whose Connection closes it on failure as well.
  Result<void, std::string> open(Connection& conn) {
    int screen = 0;
    conn.c = xcb_connect(name_.empty() ? nullptr : name_.c_str(), &screen);
    if (xcb_connection_has_error(conn.c)) return Err{"the X display " + shown(name_) + " does not open"};
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
    // xcb_connect reports the screen number from the display name: ":0.1" gives 1, so the iterator
    // moves one step.
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return Err{"the X display " + shown(name_) + " has no screen"};
    conn.root = it.data->root;
    return base::ok_result;
  }

  // Takes ownership of error and frees it once the code is read. Null means neither a reply nor an
  // error came, as when the connection breaks.
  static std::string x_error_text(xcb_generic_error_t* error) {
    if (!error) return "RandR request failed";
    const std::string text = "X error " + std::to_string(error->error_code);
    std::free(error);
    return text;
  }

  // Common path for blank, write_gamma and reset_gamma: asks the CRTC for its size, has make build
  // tables for it, then checks and writes them.
  template <class Make>
  Result<void, std::string> set(const std::string& id, Make make) {
    Connection conn;
    if (auto opened = open(conn); !opened) return Err{std::move(opened).error()};
    auto crtc = crtc_of(id);
    if (!crtc) return Err{std::move(crtc).error()};
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_crtc_gamma_size_reply_t> size(
        xcb_randr_get_crtc_gamma_size_reply(conn.c, xcb_randr_get_crtc_gamma_size(conn.c, *crtc), &error));
    if (!size) return Err{x_error_text(error)};
    if (size->size == 0) return Err{std::string("0 entries")};
    const SavedGamma tables = make(size->size);
    // The request below reads size->size entries through each bare pointer, so a shorter table
    // would be read past its end.
    if (tables.red.size() != size->size || tables.green.size() != size->size || tables.blue.size() != size->size) {
      return Err{"the table has " + std::to_string(tables.red.size()) + " entries, the display " +
                 std::to_string(size->size)};
    }
    auto ramp = [](const std::vector<float>& v) {
      std::vector<std::uint16_t> out;
      out.reserve(v.size());
      // Clamping comes first because casting an out-of-range float is undefined. Adding 0.5
      // rounds, since the cast truncates: 0.5 gives 32767.5 + 0.5 = 32768, and 1.0 gives 65535.5,
      // cut to 65535.
      for (float f : v) out.push_back(static_cast<std::uint16_t>(std::clamp(f, 0.0F, 1.0F) * 65535.0F + 0.5F));
      return out;
    };
    const auto r = ramp(tables.red), g = ramp(tables.green), b = ramp(tables.blue);
    // Sends the request and waits for the server's verdict, so the ramp is in place before conn
    // closes.
    xcb_generic_error_t* failed = xcb_request_check(
        conn.c, xcb_randr_set_crtc_gamma_checked(conn.c, *crtc, size->size, r.data(), g.data(), b.data()));
    if (failed) return Err{x_error_text(failed)};
    return base::ok_result;
  }

  std::string name_;
};

}  // namespace

// Doesn't connect yet; a display that can't be opened shows up as an error from the first
// operation.
std::unique_ptr<GammaBackend> open_randr_gamma(const std::string& display_name) {
  return std::make_unique<RandrGamma>(display_name);
}

}  // namespace tr::display
