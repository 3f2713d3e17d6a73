// Virtual pads as uinput devices: each pad is one /dev/uinput descriptor
// with the buttons, sticks and triggers of a pad state and a rumble effect
// slot. Rumble uploads are acknowledged (and dropped) while states are
// applied, so a program that tries one is never left waiting.

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tr/base/log.hpp"
#include "tr/gamepad/virtual_pad.hpp"

namespace tr::gamepad {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";
// pid.codes' open vendor id with its test product id: our devices must not
// borrow another maker's ids, or mapping databases would read them with that
// maker's button layout.
constexpr std::uint16_t kVendor = 0x1209;
constexpr std::uint16_t kProduct = 0x0001;

// Button bit i of a pad state is key kButtonKeys[i].
constexpr std::array<std::uint16_t, 21> kButtonKeys = {
    BTN_SOUTH,          BTN_EAST,           BTN_WEST,          BTN_NORTH,  BTN_TL,      BTN_TR,
    BTN_SELECT,         BTN_START,          BTN_THUMBL,        BTN_THUMBR, BTN_DPAD_UP, BTN_DPAD_DOWN,
    BTN_DPAD_LEFT,      BTN_DPAD_RIGHT,     BTN_MODE,          BTN_C,      BTN_Z,       BTN_TRIGGER_HAPPY1,
    BTN_TRIGGER_HAPPY2, BTN_TRIGGER_HAPPY3, BTN_TRIGGER_HAPPY4};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class UinputPad final : public PadDevice {
 public:
  explicit UinputPad(int fd) : fd_(fd) {}
  ~UinputPad() override {
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
  }

  void apply(const PadState& s) override {
    answer_effect_requests();
    for (std::size_t i = 0; i < kButtonKeys.size(); ++i) emit(EV_KEY, kButtonKeys[i], (s.buttons >> i) & 1u);
    emit(EV_ABS, ABS_X, s.lx);
    emit(EV_ABS, ABS_Y, s.ly);
    emit(EV_ABS, ABS_RX, s.rx);
    emit(EV_ABS, ABS_RY, s.ry);
    emit(EV_ABS, ABS_Z, s.lt);
    emit(EV_ABS, ABS_RZ, s.rt);
    emit(EV_SYN, SYN_REPORT, 0);
  }

 private:
  void emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // The kernel drops repeats of an unchanged value itself; a full queue loses
    // one report, the next state carries the whole pad again.
    [[maybe_unused]] auto n = write(fd_, &ev, sizeof ev);
  }

  void answer_effect_requests() {
    input_event ev{};
    while (read(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
      if (ev.type != EV_UINPUT) continue;
      if (ev.code == UI_FF_UPLOAD) {
        uinput_ff_upload up{};
        up.request_id = static_cast<std::uint32_t>(ev.value);
        if (ioctl(fd_, UI_BEGIN_FF_UPLOAD, &up) == 0) {
          up.retval = 0;
          ioctl(fd_, UI_END_FF_UPLOAD, &up);
        }
      } else if (ev.code == UI_FF_ERASE) {
        uinput_ff_erase er{};
        er.request_id = static_cast<std::uint32_t>(ev.value);
        if (ioctl(fd_, UI_BEGIN_FF_ERASE, &er) == 0) {
          er.retval = 0;
          ioctl(fd_, UI_END_FF_ERASE, &er);
        }
      }
    }
  }

  int fd_;
};

bool set_abs(int fd, std::uint16_t code, std::int32_t min, std::int32_t max) {
  uinput_abs_setup abs{};
  abs.code = code;
  abs.absinfo.minimum = min;
  abs.absinfo.maximum = max;
  return ioctl(fd, UI_ABS_SETUP, &abs) == 0;
}

class UinputFactory final : public PadDeviceFactory {
 public:
  std::unique_ptr<PadDevice> create(std::uint8_t pad, std::uint8_t kind) override {
    int fd = open(kUinputPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      base::diag("virtual pad " + std::to_string(pad) + ": " + errno_text(kUinputPath));
      return nullptr;
    }
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 &&
              ioctl(fd, UI_SET_EVBIT, EV_FF) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 &&
              ioctl(fd, UI_SET_FFBIT, FF_RUMBLE) == 0;
    for (auto key : kButtonKeys) ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
    for (auto code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
      ok = ok && ioctl(fd, UI_SET_ABSBIT, code) == 0 && set_abs(fd, static_cast<std::uint16_t>(code), -32768, 32767);
    }
    for (auto code : {ABS_Z, ABS_RZ}) {
      ok = ok && ioctl(fd, UI_SET_ABSBIT, code) == 0 && set_abs(fd, static_cast<std::uint16_t>(code), 0, 65535);
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = kVendor;
    setup.id.product = kProduct;
    setup.id.version = 1;
    setup.ff_effects_max = 16;
    std::snprintf(setup.name, sizeof setup.name, "Tovak Remote virtual pad %u (%s)", static_cast<unsigned>(pad),
                  std::string(pad_kind_text(kind)).c_str());
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
      base::diag("virtual pad " + std::to_string(pad) + ": " + errno_text("uinput set-up"));
      close(fd);
      return nullptr;
    }
    return std::make_unique<UinputPad>(fd);
  }
};

}  // namespace

base::Result<std::shared_ptr<PadDeviceFactory>, std::string> open_uinput_pads() {
  if (access(kUinputPath, W_OK) != 0) return base::Err{errno_text(kUinputPath)};
  return std::shared_ptr<PadDeviceFactory>(std::make_shared<UinputFactory>());
}

}  // namespace tr::gamepad
