#pragma once
// Controller capture on the viewer. The capture thread "tr-gamepad" reads
// the attached controllers every 4 ms through a PadSource (SDL2's
// game-controller API on Linux), reduces each pad's input to a PadState
// through its PadFilter and hands every state that passes the filter, and
// every detach, to the pump thread "tr-gaming-pump". The pump keeps the
// shared pad list and emits "gaming://pad". Controller states go only to
// this computer's user interface.
//
// Lock order: the gaming state's mutex before the pad-list mutex; the pump
// takes only the pad-list mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/gamepad/channel.hpp"
#include "tr/gamepad/wire.hpp"

namespace tr::gamepad {

// Button bits of a PadState, as the capture sets them (bits 0-16).
enum PadButton : std::uint32_t {
  kButtonA = 1u << 0,
  kButtonB = 1u << 1,
  kButtonX = 1u << 2,
  kButtonY = 1u << 3,
  kButtonLeftShoulder = 1u << 4,  // or the left trigger read as a button
  kButtonRightShoulder = 1u << 5,
  kButtonBack = 1u << 6,
  kButtonStart = 1u << 7,
  kButtonLeftStick = 1u << 8,
  kButtonRightStick = 1u << 9,
  kButtonDpUp = 1u << 10,
  kButtonDpDown = 1u << 11,
  kButtonDpLeft = 1u << 12,
  kButtonDpRight = 1u << 13,
  kButtonGuide = 1u << 14,
  kButtonC = 1u << 15,
  kButtonZ = 1u << 16,
};

// A trigger read as a button is pressed from 0.75 of its travel and released below 0.65.
inline constexpr float kTriggerPressAt = 0.75f;
inline constexpr float kTriggerReleaseBelow = 0.65f;
// Updates a trigger button's pressed flag from its travel (0..1).
bool trigger_button(bool was_pressed, float travel);

// First match wins: vendor 0x045E, vendor 0x054C, product 0x0CE6, else generic.
PadKind classify_pad(std::optional<std::uint16_t> vendor_id, std::optional<std::uint16_t> product_id);

// The facility's axis value (-1..1, or 0..1 for a trigger) in PadState units.
std::int16_t stick_units(float value);
std::uint16_t trigger_units(float value);

// An analog element bound to a joystick axis in an SDL game-controller
// mapping ("leftz:a4", "rightz:+a5", "leftz:-a2~").
struct AxisBinding {
  int axis = 0;
  enum class Range { Full, Positive, Negative } range = Range::Full;
  bool inverted = false;
  bool operator==(const AxisBinding&) const = default;
};
// The axis binding of `element` in a mapping text; none when the mapping does
// not name it or binds it to something other than an axis.
std::optional<AxisBinding> mapping_axis(std::string_view mapping, std::string_view element);
// A trigger's travel (0..1) from the bound axis' raw value (-32768..32767).
float trigger_travel(const AxisBinding& binding, std::int16_t raw);

struct PadInfo {
  std::uint8_t pad = 0;
  std::string name;
  std::string os_name;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  PadKind kind = PadKind::Generic;
  bool ff_supported = false;
  bool operator==(const PadInfo&) const = default;
};
base::Json pad_info_json(const PadInfo& info);

struct PadFilter {
  std::uint64_t keepalive_us = 50'000;
  std::int16_t stick_deadzone = 2'500;
  std::uint16_t trigger_threshold = 512;
  std::uint64_t last_sent_us = 0;
  bool has_last = false;
  PadState last;  // buttons, sticks and triggers last sent
  std::uint16_t seq = 0;
  std::uint8_t kind = static_cast<std::uint8_t>(PadKind::Generic);
  std::uint8_t pad = 0;
};

// Radial stick dead zone, trigger threshold, change detection with a
// keepalive; a state that passes gets the next seq and the filter's pad and kind.
std::optional<PadState> filter_pad_state(PadFilter& filter, const PadState& raw, std::uint64_t now_us);

// "gaming://pad" payloads.
std::string pad_state_event(const PadState& state);
std::string pad_detached_event(std::uint8_t pad);

// Controller mapping settings as the front end sends them. Checked, never applied.
struct Mapping {
  float stick_deadzone = 0.076f;
  float trigger_threshold = 0.008f;
  std::vector<std::optional<std::uint8_t>> remap;  // 21 entries, entry i = i
  bool swap_sticks = false;
  bool swap_triggers = false;
  bool invert_ly = false;
  bool invert_ry = false;
  Mapping();
};
inline constexpr std::size_t kRemapEntries = 21;
// Reads the JSON object (missing keys take their defaults, unknown keys are
// ignored); a wrong type gives the reader's message.
base::Result<Mapping, std::string> read_mapping(const base::Json& value);
// The first failing check's message, in order: remap length, remap entries,
// stick_deadzone, trigger_threshold.
base::Result<void, std::string> check_mapping(const Mapping& mapping);

// --- the capture threads -------------------------------------------------

// One controller the facility reports as connected.
struct ConnectedPad {
  std::int64_t id = 0;  // the facility's own identifier
  std::string name;
  std::string os_name;
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::uint16_t> product_id;
  bool ff_supported = false;
};

// The game-controller facility, used by the capture thread alone.
class PadSource {
 public:
  virtual ~PadSource() = default;
  // Takes every pending event; true when a controller was connected or disconnected.
  virtual bool pump_events() = 0;
  virtual std::vector<ConnectedPad> connected() = 0;
  // The raw buttons, sticks and triggers of a connected controller.
  virtual PadState read(std::int64_t id) = 0;
  virtual void rumble(std::int64_t id, std::uint16_t strong, std::uint16_t weak, std::uint16_t duration_ms) = 0;
};
using PadSourceFactory = std::function<base::Result<std::unique_ptr<PadSource>, std::string>()>;

// SDL2's game-controller API: its built-in mapping database plus
// SDL_GAMECONTROLLERCONFIG (read once, here). Fails with SDL's error text.
base::Result<std::unique_ptr<PadSource>, std::string> open_sdl_pads();

struct CaptureCommand {
  enum class Tag : std::uint8_t { Rumble = 0, Stop = 1 };
  Tag tag = Tag::Stop;
  std::uint8_t pad = 0;
  std::uint16_t strong = 0, weak = 0, duration_ms = 0;
};

struct PadUpdate {
  std::vector<PadInfo> pads;      // the pad list when the event happened
  std::optional<PadState> state;  // StateChanged
  std::uint8_t removed = 0;       // PadRemoved (when state is empty)
};

struct PadList {
  std::mutex mutex;
  std::vector<PadInfo> pads;
};

using EventEmitter = std::function<void(std::string_view event, const std::string& payload)>;

// How many of a capture's threads still run; lets a caller wait for their end.
class ThreadsAlive {
 public:
  void started();
  void ended();
  bool wait_all_ended(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int alive_ = 0;
};

struct ControllerCapture {
  Channel<CaptureCommand>::Sender commands;
  Channel<bool>::Sender pump_stop;
  std::shared_ptr<PadList> pads;
  std::shared_ptr<ThreadsAlive> threads;
};

inline constexpr std::chrono::milliseconds kCaptureCycle{4};
inline constexpr std::chrono::milliseconds kPumpWait{100};

// Starts both threads over a source already made. Fails with the system's
// text when a thread cannot be started (nothing then runs).
base::Result<ControllerCapture, std::string> start_capture_threads(std::unique_ptr<PadSource> source,
                                                                   EventEmitter emit);

}  // namespace tr::gamepad
