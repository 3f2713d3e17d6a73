// System-key capture on X11: passive key grabs on the root window of the
// default screen. A grab makes the X server send us the combination instead
// of the focused window; combinations another client already holds stay with
// it. The grab thread polls its X connection and an eventfd that stops it.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/gamepad/syskeys.hpp"

namespace tr::gamepad {
namespace {

// Grabs the key combinations that syskey_down_captured accepts and emits the captured presses and
// releases as JSON events. Two threads share the work: an owner thread starts the grab thread,
// waits for its TapStart, reports the outcome through finish and then waits on the stop channel,
// while the grab thread holds the X connection, the key map and the tracker. start_syskey_hook
// waits a limited time for that outcome and hands back a hook with the stop sender. The key map
// and modifier bits are read once, before the grabs, and both the grabs and the event decoding
// rely on them.
struct KeyName {
  std::uint32_t keysym;
  std::uint8_t usage;
};

// A key whose keysym is missing here gets no usage in read_keymap and so is not grabbed. Letters
// are listed by their lowercase keysym, and the Super keys stand for Command.
constexpr std::array<KeyName, 15> kKeys = {{
    {0x0064, hid::kD},
    {0x0068, hid::kH},
    {0x0071, hid::kQ},
    {0x006d, hid::kM},
    {0xff09, hid::kTab},
    {0x0020, hid::kSpace},
    {0x0060, hid::kGrave},
    {0xff1b, hid::kEscape},
    {0xffec, hid::kRightCommand},
    {0xffeb, hid::kLeftCommand},
    {0xffc1, hid::kF4},
    {0xff51, hid::kLeft},
    {0xff53, hid::kRight},
    {0xff54, hid::kDown},
    {0xff52, hid::kUp},
}};
constexpr std::uint32_t kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec, kNumLock = 0xff7f;

// Which X modifier bits stand for Option, Command and Num Lock on this server.
struct ModifierBits {
  // These defaults remain for a modifier whose keys read_modifiers does not find, or when the
  // server gives no modifier map.
  std::uint16_t option = XCB_MOD_MASK_1;
  std::uint16_t command = XCB_MOD_MASK_4;
  std::uint16_t num_lock = XCB_MOD_MASK_2;

  // Caps Lock and Num Lock have no event bit and drop out here, so the tracker sees the same bits
  // whether or not a lock is on.
  std::uint8_t to_event_bits(std::uint16_t state) const {
    std::uint8_t m = 0;
    if (state & XCB_MOD_MASK_SHIFT) m |= kModShift;
    if (state & XCB_MOD_MASK_CONTROL) m |= kModControl;
    if (state & option) m |= kModOption;
    if (state & command) m |= kModCommand;
    return m;
  }
  // The reverse of to_event_bits, used to build the grab masks. Option and Command go to whichever
  // bits this server assigns them.
  std::uint16_t to_x(std::uint8_t bits) const {
    std::uint16_t m = 0;
    if (bits & kModShift) m |= XCB_MOD_MASK_SHIFT;
    if (bits & kModControl) m |= XCB_MOD_MASK_CONTROL;
    if (bits & kModOption) m |= option;
    if (bits & kModCommand) m |= command;
    return m;
  }
};

struct Keymap {
  std::map<xcb_keycode_t, std::uint8_t> usage;    // keycode -> HID usage
  std::map<xcb_keycode_t, std::uint32_t> keysym;  // first keysym of every keycode
};

// The reply is one flat table with a row of `per` keysyms for each keycode: with 7 per keycode and
// a first keycode of 8, keycode 10 starts at index 14. Without a reply the map stays empty, which
// later ends in the "none of the captured keys" error.
Keymap read_keymap(xcb_connection_t* c) {
  Keymap map;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_keycode_t first = setup->min_keycode;
  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (!reply) return map;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  int per = reply->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    auto code = static_cast<xcb_keycode_t>(first + i);
    if (per > 0) map.keysym[code] = syms[i * per];
    // Columns 0 and 1 are the plain and shifted symbols of the first layout group. The first match
    // wins, so a keycode gets one usage even if both columns are in kKeys.
    for (int col = 0; col < std::min(per, 2); ++col) {
      for (const auto& k : kKeys) {
        if (syms[i * per + col] == k.keysym && !map.usage.count(code)) map.usage[code] = k.usage;
      }
    }
  }
  free(reply);
  return map;
}

// The modifier map has eight rows of `per` keycodes: Shift, Lock, Control, then Mod1 to Mod5. A
// row number is also the bit number, so a Super key in row 6 gives 1 << 6 = 64, which is Mod4. The
// first row holding a wanted key decides.
ModifierBits read_modifiers(xcb_connection_t* c, const Keymap& keymap) {
  ModifierBits bits;
  auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!reply) return bits;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
  int per = reply->keycodes_per_modifier;
  bool option = false, command = false, num = false;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1..Mod5
    auto mask = static_cast<std::uint16_t>(1u << mod);
    for (int k = 0; k < per; ++k) {
      auto it = keymap.keysym.find(codes[mod * per + k]);
      // Unused slots hold keycode 0, which is below the lowest valid keycode and therefore not in
      // the map.
      if (it == keymap.keysym.end()) continue;
      if (!option && (it->second == kAltL || it->second == kAltR)) bits.option = mask, option = true;
      if (!command && (it->second == kSuperL || it->second == kSuperR)) bits.command = mask, command = true;
      if (!num && it->second == kNumLock) bits.num_lock = mask, num = true;
    }
  }
  free(reply);
  return bits;
}

// Start message of the grab thread: the eventfd that stops it, or an error text.
struct TapStart {
  int stop_fd = -1;
  std::string error;
};

void run_syskey_tap(CaptureGroups groups, EventEmitter emit, Channel<TapStart>::Sender start) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect reports failure through the connection object, which must be released with
  // xcb_disconnect even then.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    start.send(TapStart{-1, "cannot connect to the X display"});
    return;
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    start.send(TapStart{-1, std::string("eventfd: ") + std::strerror(errno)});
    xcb_disconnect(c);
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  Keymap keymap = read_keymap(c);
  ModifierBits mods = read_modifiers(c, keymap);

  // Every combination the groups capture, with and without Caps Lock and Num Lock.
  std::vector<xcb_void_cookie_t> cookies;
  // A passive grab matches the exact modifier state, so each combination needs one grab per lock
  // state. With Command on Mod4 (0x40) and Num Lock on Mod2 (0x10), Command+Tab is grabbed with
  // masks 0x40, 0x42, 0x50 and 0x52.
  const std::array<std::uint16_t, 4> locks = {0, XCB_MOD_MASK_LOCK, mods.num_lock,
                                              static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | mods.num_lock)};
  for (const auto& [code, usage] : keymap.usage) {
    // Runs through the 16 sets of the four event modifiers and asks the same rule the tracker uses
    // later, so grabs and reported presses agree.
    for (std::uint8_t bits = 0; bits < 16; ++bits) {
      if (!syskey_down_captured(groups, usage, bits)) continue;
      for (auto lock : locks) {
        cookies.push_back(xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(mods.to_x(bits) | lock), code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
  }
  std::size_t refused = 0;
  // The grabs were sent without waiting, and the answers are collected here. Each error returned
  // belongs to the caller and has to be freed.
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      ++refused;
      free(e);
    }
  }
  // Some refused grabs are tolerated, but with no grab at all the thread would wait for events
  // that cannot come, so the start fails.
  if (cookies.empty() || refused == cookies.size()) {
    start.send(TapStart{-1, cookies.empty() ? "the keyboard has none of the captured keys"
                                            : "the X server refused every key grab (another program holds them)"});
    close(stop_fd);
    xcb_disconnect(c);
    return;
  }
  if (refused > 0) {
    base::diag("system-key capture: " + std::to_string(refused) + " of " + std::to_string(cookies.size()) +
               " key combinations are held by another program and stay with it");
  }
  xcb_flush(c);
  start.send(TapStart{stop_fd, {}});
  start.reset();

  SyskeyTracker tracker(groups);
  std::array<pollfd, 2> fds = {pollfd{xcb_get_file_descriptor(c), POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
  for (;;) {
    // Drain xcb's own queue before polling: events may already have been read from the socket
    // while waiting for replies, and poll would not see those.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // The top bit marks events made with SendEvent; without it the plain event code remains.
      std::uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        auto it = keymap.usage.find(key->detail);
        bool down = type == XCB_KEY_PRESS;
        // X gives the modifier state from just before the event. Pressing left Super alone
        // therefore reports no Command bit, while its release does.
        std::uint8_t bits = mods.to_event_bits(key->state);
        // While a grabbed key is down, the server sends this client other keys too; the tracker
        // drops those that are not captured.
        if (it != keymap.usage.end() && tracker.on_key(it->second, down, bits)) {
          emit("gaming://syskey", syskey_event(it->second, down, bits));
        }
      }
      free(ev);
    }
    if (xcb_connection_has_error(c)) break;  // the X server went away: keys are free again
    int n = poll(fds.data(), fds.size(), -1);
    // A signal may interrupt the wait; the loop then simply goes round again.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
  }
  xcb_ungrab_key(c, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY);
  // Requests sit in xcb's output buffer until flushed, so the ungrab has to be flushed before the
  // disconnect.
  xcb_flush(c);
  xcb_disconnect(c);
  close(stop_fd);
}

// Records the outcome in the shared state before sending it, so whoever receives the result finds
// the state already settled.
void finish(SyskeyHookState& state, Channel<std::optional<std::string>>::Sender& result,
            std::optional<std::string> error) {
  {
    std::lock_guard lock(state.mutex);
    state.started = !error;
    state.error = error;
  }
  result.send(std::move(error));
}

// Reports exactly one outcome through finish on each path, and stays alive after a successful
// start until the stop channel yields something other than a timeout.
void run_syskey_owner(EventEmitter emit, Channel<std::optional<std::string>>::Sender result,
                      Channel<bool>::Receiver stop, std::shared_ptr<SyskeyHookState> state) {
  if (!syskeys_permitted()) {
    finish(*state, result, SyskeyError{SyskeyError::Kind::NoPermission}.message());
    return;
  }
  auto [start_tx, start_rx] = Channel<TapStart>::make();
  auto tap = base::spawn_named("tr-syskeys", [emit, start = std::move(start_tx)]() mutable {
    run_syskey_tap(CaptureGroups{}, emit, std::move(start));
  });
  if (!tap) {
    finish(*state, result, SyskeyError{SyskeyError::Kind::Failed, tap.error()}.message());
    return;
  }
  std::optional<TapStart> started;
  // Timeouts just repeat the wait; the caller's own limit is applied in start_syskey_hook. If no
  // message came, the sender went away unused.
  while (start_rx.recv_for(std::chrono::seconds(1), started) == Channel<TapStart>::Status::Timeout) {}
  if (!started || started->stop_fd < 0) {
    std::string text = started ? started->error : "tap thread died";
    // Joining first means the grab thread has ended by the time the failure is reported.
    tap->join();
    finish(*state, result, SyskeyError{SyskeyError::Kind::Failed, text}.message());
    return;
  }
  finish(*state, result, std::nullopt);
  std::optional<bool> message;
  while (stop.recv_for(std::chrono::seconds(1), message) == Channel<bool>::Status::Timeout) {}
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(started->stop_fd, &one, sizeof one);
  tap->join();
}

}  // namespace

// An unset or empty DISPLAY counts as no access. Otherwise a trial connection is opened and closed
// again, separate from the one the grab thread makes.
bool syskeys_permitted() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = !xcb_connection_has_error(c);
  xcb_disconnect(c);
  return ok;
}

base::Result<SyskeyHook, std::string> start_syskey_hook(EventEmitter emit, std::chrono::milliseconds wait) {
  auto [stop_tx, stop_rx] = Channel<bool>::make();
  auto [result_tx, result_rx] = Channel<std::optional<std::string>>::make();
  auto state = std::make_shared<SyskeyHookState>();
  auto threads = std::make_shared<ThreadsAlive>();
  // Counted before the thread exists, so it is never running uncounted; a failed spawn takes the
  // count back.
  threads->started();
  auto owner =
      base::spawn_named("tr-syskeys-owner", [emit, result = std::move(result_tx),
                                             stop = std::make_shared<Channel<bool>::Receiver>(std::move(stop_rx)),
                                             state, threads]() mutable {
        run_syskey_owner(emit, std::move(result), std::move(*stop), state);
        threads->ended();
      });
  if (!owner) {
    threads->ended();
    return base::Err{SyskeyError{SyskeyError::Kind::Failed, owner.error()}.message()};
  }
  owner->detach();
  std::optional<std::optional<std::string>> outcome;
  auto status = result_rx.recv_for(wait, outcome);
  if (status != Channel<std::optional<std::string>>::Status::Item) {
    // Dropping the stop sender ends the owner once it has started.
    return base::Err{std::string(kHookDidNotStart)};
  }
  // The outer optional says that a result arrived; the inner one holds an error text, or nothing
  // on success.
  if (*outcome) return base::Err{std::move(**outcome)};
  return SyskeyHook{std::move(stop_tx), std::move(state), std::move(threads)};
}

}  // namespace tr::gamepad
