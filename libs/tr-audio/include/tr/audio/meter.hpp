#pragma once
// The microphone level meter: thread "tr-audio-meter" opens the microphone
// and about every 33 ms turns what the input thread added to MicLevels since
// the last look into levels for the user interface ("audio://meter"). The
// frames themselves are thrown away; only the levels count.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/audio/capture.hpp"
#include "tr/audio/error.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::audio {

inline constexpr std::string_view kMeterThreadName = "tr-audio-meter";
inline constexpr std::string_view kMeterEvent = "audio://meter";
inline constexpr std::chrono::milliseconds kMeterPeriod{33};
inline constexpr std::chrono::seconds kMeterOpenWait{5};
inline constexpr float kMeterFloorDb = -90.0f;
inline constexpr std::string_view kMicOpenTimeoutText = "microphone did not open within 5 s";

struct MeterLevels {
  float rms = 0.0f;
  float peak = 0.0f;
  float rms_db = kMeterFloorDb;
  float peak_db = kMeterFloorDb;
  std::uint32_t frames = 0;
  bool clipped = false;
  bool operator==(const MeterLevels&) const = default;
};

// The levels of one period from its swapped-out figures.
MeterLevels meter_levels(std::uint32_t frames, double sum_squares, float peak);
// {"rms","peak","rmsDb","peakDb","frames","clipped"} in that order.
base::Json meter_levels_json(const MeterLevels& levels);

// Sends one event to every window; false when it could not be sent.
using EmitFn = std::function<bool(std::string_view event, const std::string& payload_json)>;
using MicOpener = std::function<base::Result<MicCapture, AudioError>()>;
using MeterStopFlag = std::shared_ptr<std::atomic<bool>>;

// The one-message channel from the meter thread to the command that started
// it: success (no text) or the error text. The receiver may have given up.
class MeterOpened {
 public:
  void send(std::optional<std::string> error);
  // Nothing when no message came within `timeout`.
  std::optional<std::optional<std::string>> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::optional<std::string>> message_;
};

// The body of "tr-audio-meter". `period` is 33 ms outside tests.
void run_level_meter(std::shared_ptr<MeterOpened> opened, const MicOpener& open, const EmitFn& emit, MeterStopFlag stop,
                     std::chrono::milliseconds period = kMeterPeriod);

}  // namespace tr::audio
