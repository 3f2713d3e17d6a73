#pragma once
// The receiving side of controller input: a set of at most four virtual
// pads. Every operation that changes the set or a pad is appended to a shared
// log, so another thread can see what was applied. Where the system lets us
// (a writable /dev/uinput) each pad is also a real input device that other
// programs see as a game controller; the log is kept either way.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/gamepad/wire.hpp"

namespace tr::gamepad {

inline constexpr std::size_t kMaxVirtualPads = 4;

enum class PadOp : std::uint8_t { Attach = 0, State = 1, Detach = 2 };

struct VirtualPadRecord {
  PadOp operation = PadOp::Attach;
  std::uint8_t pad = 0;
  std::uint8_t kind = 0;      // Attach only
  std::uint32_t buttons = 0;  // State only, like the sticks and triggers
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::uint16_t lt = 0, rt = 0;
  bool operator==(const VirtualPadRecord&) const = default;
};

struct TooManyPads {
  std::size_t max = kMaxVirtualPads;
  bool operator==(const TooManyPads&) const = default;
  std::string message() const { return "too many virtual pads (at most " + std::to_string(max) + ")"; }
};

class PadLog {
 public:
  void append(const VirtualPadRecord& record);
  std::vector<VirtualPadRecord> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<VirtualPadRecord> records_;
};

// A device behind one virtual pad (uinput on Linux). Failures after creation
// are the device's own business: the pad set keeps working on its log.
class PadDevice {
 public:
  virtual ~PadDevice() = default;
  virtual void apply(const PadState& state) = 0;
};

class PadDeviceFactory {
 public:
  virtual ~PadDeviceFactory() = default;
  // nullptr when no device can be made for this pad (the reason goes to the log line).
  virtual std::unique_ptr<PadDevice> create(std::uint8_t pad, std::uint8_t kind) = 0;
};

class VirtualPadSet {
 public:
  // Without a factory the pads exist only in the log.
  explicit VirtualPadSet(std::shared_ptr<PadLog> log = std::make_shared<PadLog>(),
                         std::shared_ptr<PadDeviceFactory> devices = nullptr);

  base::Result<void, TooManyPads> ensure_pad(std::uint8_t pad, std::uint8_t kind);
  // Does not check that the pad was added.
  void apply_pad_state(std::uint8_t pad, const PadState& state);
  void remove_pad(std::uint8_t pad);

  const std::vector<std::uint8_t>& attached() const { return attached_; }
  const std::shared_ptr<PadLog>& log() const { return log_; }

 private:
  struct Slot {
    std::uint8_t pad = 0;
    std::unique_ptr<PadDevice> device;
  };
  std::shared_ptr<PadLog> log_;
  std::shared_ptr<PadDeviceFactory> devices_;
  std::vector<std::uint8_t> attached_;
  std::vector<Slot> slots_;
};

// uinput: a factory when /dev/uinput can be opened for writing, else the
// reason it cannot ("/dev/uinput: No such file or directory").
base::Result<std::shared_ptr<PadDeviceFactory>, std::string> open_uinput_pads();

}  // namespace tr::gamepad
