// Arbitrary streams of viewer input through the injector, against a model of
// the server's pressed keys and buttons: whatever the viewer sends, nothing
// stays pressed on the host once the session's release has run, and no
// scroll posts more clicks than its bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "tr/input/event_injector.hpp"

namespace {

using tr::input::InjectorBackend;
using tr::input::InputError;
using tr::input::PixelPoint;

struct Server {
  std::set<std::uint16_t> keys;
  std::set<unsigned> buttons;
  std::size_t posts = 0;
};

class ModelBackend final : public InjectorBackend {
 public:
  explicit ModelBackend(Server& s) : s_(s) {}
  tr::base::Result<void, InputError> move_to(PixelPoint p) override {
    if (p.x < 0 || p.y < 0 || p.x >= 3000 || p.y >= 1000) std::abort();  // off every display of the layout
    ++s_.posts;
    return tr::base::ok_result;
  }
  tr::base::Result<void, InputError> button(unsigned b, bool down) override {
    if (down) {
      s_.buttons.insert(b);
    } else {
      s_.buttons.erase(b);
    }
    ++s_.posts;
    return tr::base::ok_result;
  }
  tr::base::Result<void, InputError> key(std::uint16_t usage, std::uint32_t, bool down) override {
    if (down) {
      s_.keys.insert(usage);
    } else {
      s_.keys.erase(usage);
    }
    ++s_.posts;
    return tr::base::ok_result;
  }

 private:
  Server& s_;
};

std::uint32_t take(const std::uint8_t*& p, const std::uint8_t* end, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes && p < end; ++i) v = (v << 8) | *p++;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server server;
  {
    // Two displays of different heights, with a gap below the shorter one.
    tr::input::EventInjector injector({{0, 0, 1.0, 2000, 1000}, {2000, 0, 1.0, 1000, 600}},
                                      std::make_unique<ModelBackend>(server));
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    while (p < end) {
      tr::session::InputEvent e;
      e.kind = static_cast<tr::session::InputEvent::Kind>(take(p, end, 1) % 4);
      e.x = static_cast<std::uint16_t>(take(p, end, 2));
      e.y = static_cast<std::uint16_t>(take(p, end, 2));
      e.button = static_cast<std::uint8_t>(take(p, end, 1));
      e.down = take(p, end, 1) & 1;
      e.dx = static_cast<std::int32_t>(take(p, end, 4));
      e.dy = static_cast<std::int32_t>(take(p, end, 4));
      e.modifiers = static_cast<std::uint8_t>(take(p, end, 1));
      // Mostly keyboard usages, now and then anything.
      const std::uint32_t hid = take(p, end, 2);
      e.hid = static_cast<std::uint16_t>(hid & 0x8000 ? hid : hid % 0xE8);
      const std::size_t before = server.posts;
      (void)injector.apply(e);
      if (server.posts - before > 4U * tr::input::kMaxNotchesPerEvent + 16) std::abort();
    }
    injector.release();
    if (!server.keys.empty() || !server.buttons.empty()) std::abort();
    if (!injector.held_keys().empty() || !injector.implicit_modifiers().empty()) std::abort();
  }
  return 0;
}
