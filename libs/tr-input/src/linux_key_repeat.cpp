// The key repeat of injected keys on X11: XKB's RepeatKeys control of each
// XTEST keyboard, with the records of its holders on the root window.

#include "linux_key_repeat.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "linux_x_devices.hpp"
#include "tr/base/hex_id.hpp"
#include "tr/input/key_repeat.hpp"

namespace tr::input::x11 {
namespace {

using base::Err;

// A record's name: this prefix, then the holder's pid, a token of its
// process and a count. Its value: "device:1" (repeats) or "device:0" for each
// XTEST keyboard, separated by spaces.
constexpr std::string_view kRecordPrefix = "TOVAK_REMOTE_INJECTED_KEY_REPEAT ";
constexpr long kRecordMaxLongs = 256;

std::string setting_text(const RepeatSetting& setting) {
  std::string text;
  for (const DeviceRepeat& d : setting) {
    if (!text.empty()) text += ' ';
    text += std::to_string(d.device) + (d.repeats ? ":1" : ":0");
  }
  return text;
}

std::optional<RepeatSetting> parse_setting(std::string_view text) {
  RepeatSetting setting;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view item = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos || item.size() != colon + 2) return std::nullopt;
    int device = 0;
    const auto [ptr, ec] = std::from_chars(item.data(), item.data() + colon, device);
    if (ec != std::errc{} || ptr != item.data() + colon || device <= 0) return std::nullopt;
    const char flag = item[colon + 1];
    if (flag != '0' && flag != '1') return std::nullopt;
    setting.push_back(DeviceRepeat{device, flag == '1'});
  }
  if (setting.empty()) return std::nullopt;
  return setting;
}

std::optional<bool> server_repeats(Display* d, int device) {
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc == nullptr) return std::nullopt;
  desc->device_spec = static_cast<unsigned short>(device);
  std::optional<bool> repeats;
  if (XkbGetControls(d, XkbControlsEnabledMask, desc) == Success && desc->ctrls != nullptr) {
    repeats = (desc->ctrls->enabled_ctrls & XkbRepeatKeysMask) != 0;
  }
  XkbFreeKeyboard(desc, 0, True);
  return repeats;
}

void set_server_repeats(Display* d, int device, bool repeats) {
  XkbChangeEnabledControls(d, static_cast<unsigned>(device), XkbRepeatKeysMask, repeats ? XkbRepeatKeysMask : 0);
}

// The slave keyboards attached to a master (or floating: master 0).
std::vector<Keyboard> slave_keyboards(Display* d) {
  const Atom xtest = XInternAtom(d, "XTEST Device", True);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  std::vector<Keyboard> out;
  for (int i = 0; info && i < n; ++i) {
    if (info[i].use != XISlaveKeyboard && info[i].use != XIFloatingSlave) continue;
    if (info[i].use == XIFloatingSlave) {
      bool has_keys = false;
      for (int c = 0; c < info[i].num_classes; ++c) has_keys |= info[i].classes[c]->type == XIKeyClass;
      if (!has_keys) continue;
    }
    out.push_back(Keyboard{info[i].deviceid, info[i].use == XISlaveKeyboard ? info[i].attachment : 0,
                           is_xtest_device(d, xtest, info[i])});
  }
  if (info) XIFreeDeviceInfo(info);
  return out;
}

// The slave whose key classes a master keyboard shows now, or 0.
int key_source_of(Display* d, int master) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, master, &n);
  int source = 0;
  for (int c = 0; info && n == 1 && c < info[0].num_classes; ++c) {
    if (info[0].classes[c]->type == XIKeyClass) source = info[0].classes[c]->sourceid;
  }
  if (info) XIFreeDeviceInfo(info);
  return source;
}

// The server repeats a held key as its master keyboard's controls say, and a
// master keeps a copy of the controls of the slave whose key it last passed
// on, taken at that moment (what `xset q` reads). So a master whose keys come
// from an XTEST keyboard is made to show that keyboard's setting whenever it
// changes. Setting a master sets its slaves too: each other slave is given
// back its own, and the host's person's keyboard keeps repeating as it did
// (its next key makes the master copy it again).
void align_master(Display* d, const std::vector<Keyboard>& keyboards, const Keyboard& xtest, bool repeats) {
  if (xtest.master == 0 || key_source_of(d, xtest.master) != xtest.id) return;
  const std::optional<bool> shown = server_repeats(d, xtest.master);
  if (!shown || *shown == repeats) return;
  std::vector<DeviceRepeat> own;
  for (const Keyboard& k : keyboards) {
    if (k.master != xtest.master || k.id == xtest.id) continue;
    if (const auto r = server_repeats(d, k.id)) own.push_back(DeviceRepeat{k.id, *r});
  }
  set_server_repeats(d, xtest.master, repeats);
  for (const DeviceRepeat& k : own) {
    if (k.repeats != repeats) set_server_repeats(d, k.device, k.repeats);
  }
}

// Puts a recorded setting back on the XTEST keyboards that are still there.
void put_back(Display* d, const RepeatSetting& setting) {
  const std::vector<Keyboard> keyboards = slave_keyboards(d);
  for (const DeviceRepeat& r : setting) {
    for (const Keyboard& k : keyboards) {
      if (k.id != r.device || !k.xtest) continue;
      set_server_repeats(d, k.id, r.repeats);
      align_master(d, keyboards, k, r.repeats);
    }
  }
}

struct Record {
  Atom name = 0;
  std::optional<RepeatSetting> setting;
  bool held = false;  // its holder's connection still owns the selection
};

std::vector<Record> read_records(Display* d, Window root) {
  int n = 0;
  Atom* props = XListProperties(d, root, &n);
  std::vector<Record> records;
  if (props == nullptr) return records;
  std::vector<char*> names(static_cast<std::size_t>(n), nullptr);
  if (n > 0 && XGetAtomNames(d, props, n, names.data())) {
    for (int i = 0; i < n; ++i) {
      const std::string_view name = names[i] ? names[i] : "";
      if (!name.starts_with(kRecordPrefix)) continue;
      Record r;
      r.name = props[i];
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, root, r.name, 0, kRecordMaxLongs, False, XA_STRING, &type, &format, &items, &after,
                             &data) == Success &&
          type == XA_STRING && format == 8 && data != nullptr) {
        r.setting = parse_setting(std::string_view(reinterpret_cast<const char*>(data), items));
      }
      if (data) XFree(data);
      r.held = XGetSelectionOwner(d, r.name) != None;
      records.push_back(r);
    }
  }
  for (char* name : names) {
    if (name) XFree(name);
  }
  XFree(props);
  return records;
}

// What the setting was before any holder turned it off: a record's, the
// record of a holder still running first.
std::optional<RepeatSetting> recorded_setting(const std::vector<Record>& records) {
  for (bool held : {true, false}) {
    for (const Record& r : records) {
      if (r.held == held && r.setting) return r.setting;
    }
  }
  return std::nullopt;
}

// Drops the records of holders that are gone; whether a holder is left.
bool drop_abandoned(Display* d, Window root, const std::vector<Record>& records) {
  bool held = false;
  for (const Record& r : records) {
    if (r.held) {
      held = true;
    } else {
      XDeleteProperty(d, root, r.name);
    }
  }
  return held;
}

// XInput 2 and XKB on a connection: its first extension calls, made in turn;
// XKB's event code, or why there is none.
base::Result<int, std::string> keyboard_extensions(Display* d) {
  auto turn = extension_setup_turn();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return Err{std::string("the X server has no XInput extension")};
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2) {
    return Err{std::string("the X server has no XInput 2 extension")};
  }
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &xkb_major, &xkb_minor)) {
    return Err{std::string("the X server has no XKEYBOARD extension")};
  }
  return event;
}

// Tells this process's records from those of another with the same pid.
const std::string& process_token() {
  static const std::string token = base::random_hex(4);
  return token;
}
std::atomic<unsigned> g_hold_count{0};

}  // namespace

base::Result<std::unique_ptr<KeyRepeatHold>, std::string> KeyRepeatHold::take(GuardedDisplay& display) {
  Display* d = display.get();
  if (display.lost()) return Err{std::string("the connection to the X display was lost")};
  auto xkb_events = keyboard_extensions(d);
  if (!xkb_events) return Err{std::move(xkb_events).error()};
  std::unique_ptr<KeyRepeatHold> hold(new KeyRepeatHold(display, DefaultRootWindow(d), *xkb_events));
  const std::string name = std::string(kRecordPrefix) + std::to_string(::getpid()) + "-" + process_token() + "-" +
                           std::to_string(++g_hold_count);
  hold->name_ = XInternAtom(d, name.c_str(), False);
  hold->owner_ = XCreateWindow(d, hold->root_, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);

  // Under a grab, so that no other holder comes or goes between the look and the change.
  XGrabServer(d);
  const std::vector<Keyboard> keyboards = slave_keyboards(d);
  const std::vector<Record> records = read_records(d, hold->root_);
  if (auto recorded = recorded_setting(records)) {
    hold->original_ = std::move(*recorded);
  } else {
    for (const Keyboard& k : keyboards) {
      if (!k.xtest) continue;
      if (const auto r = server_repeats(d, k.id)) hold->original_.push_back(DeviceRepeat{k.id, *r});
    }
  }
  drop_abandoned(d, hold->root_, records);
  // Only what is recorded is changed: what is changed is put back.
  for (const Keyboard& k : keyboards) {
    for (const DeviceRepeat& r : hold->original_) {
      if (k.xtest && k.id == r.device) hold->xtest_keyboards_.push_back(k.id);
    }
  }
  if (!hold->xtest_keyboards_.empty()) {
    const std::string text = setting_text(hold->original_);
    XSetSelectionOwner(d, hold->name_, hold->owner_, CurrentTime);
    XChangeProperty(d, hold->root_, hold->name_, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    hold->turn_off(keyboards);
    for (int id : hold->xtest_keyboards_) {
      XkbSelectEventDetails(d, static_cast<unsigned>(id), XkbControlsNotify, XkbControlsEnabledMask,
                            XkbControlsEnabledMask);
    }
  }
  XUngrabServer(d);
  XSync(d, False);
  if (display.lost()) return Err{std::string("the connection to the X display was lost")};
  if (hold->xtest_keyboards_.empty())
    return Err{std::string("the X server has no XTEST keyboard whose repeat it tells")};
  return hold;
}

KeyRepeatHold::~KeyRepeatHold() {
  if (display_->lost()) return;
  Display* d = display_->get();
  XGrabServer(d);
  XDeleteProperty(d, root_, name_);
  XDestroyWindow(d, owner_);  // the selection goes with its owner
  const std::vector<Record> records = read_records(d, root_);
  if (!drop_abandoned(d, root_, records)) put_back(d, original_);
  XUngrabServer(d);
  XSync(d, False);
}

void KeyRepeatHold::turn_off(const std::vector<Keyboard>& keyboards) {
  Display* d = display_->get();
  for (const Keyboard& k : keyboards) {
    if (std::find(xtest_keyboards_.begin(), xtest_keyboards_.end(), k.id) == xtest_keyboards_.end()) continue;
    set_server_repeats(d, k.id, false);
    align_master(d, keyboards, k, false);
  }
}

void KeyRepeatHold::before_key_down() {
  // What the server said since the last key, read without waiting for it.
  Display* d = display_->get();
  bool turned_on = false;
  while (!display_->lost() && XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != xkb_event_base_) continue;
    const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
    if (xkb.any.xkb_type == XkbControlsNotify && (xkb.ctrls.enabled_ctrls & XkbRepeatKeysMask) != 0) turned_on = true;
  }
  if (turned_on && !display_->lost()) turn_off(slave_keyboards(d));
}

}  // namespace tr::input::x11

namespace tr::input {

bool restore_abandoned_key_repeat(const std::string& display_name) {
  x11::GuardedDisplay display(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
  if (!display || !x11::keyboard_extensions(display.get())) return false;
  Display* d = display.get();
  const Window root = DefaultRootWindow(d);
  XGrabServer(d);
  const std::vector<x11::Record> records = x11::read_records(d, root);
  bool restored = false;
  if (!records.empty() && !x11::drop_abandoned(d, root, records)) {
    if (auto setting = x11::recorded_setting(records)) {
      x11::put_back(d, *setting);
      restored = true;
    }
  }
  XUngrabServer(d);
  XSync(d, False);
  return restored && !display.lost();
}

}  // namespace tr::input
