#pragma once
// A moving NV12 test pattern with a caption that shows the frame number and
// the time it was drawn, paced at the configured frame rate. It exercises
// the whole video path without access to a screen.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tr/base/clock.hpp"
#include "tr/capture/capture_source.hpp"

namespace tr::capture {

// "TOVAK-REMOTE  FRAME 000042  T=123456" for frame n drawn at t.
std::string synthetic_caption(std::uint64_t n, std::uint64_t t_us);

// Draws frame n of the pattern with `caption` into an NV12 buffer of any size.
void draw_test_pattern(PixelBuffer& buffer, std::uint64_t n, const std::string& caption);

class SyntheticSource final : public CaptureSource {
 public:
  // The clock and the sleep pace the frames; tests pass a manual clock and a
  // sleep that advances it.
  struct Pacing {
    const tr::base::Clock* clock = &tr::base::MonotonicClock::instance();
    std::function<void(std::uint64_t us)> sleep;
  };

  explicit SyntheticSource(CaptureConfig config);
  SyntheticSource(CaptureConfig config, Pacing pacing);

  tr::base::Result<void, CaptureError> start() override;
  tr::base::Result<std::optional<CapturedFrame>, CaptureError> next_frame(std::chrono::microseconds timeout) override;
  void stop() override;
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return {config_.width, config_.height}; }
  const char* name() const override { return "synthetic"; }
  // The pattern is drawn at its configured rate, as a display of that rate would show it.
  std::optional<double> refresh_hz() const override { return static_cast<double>(config_.fps); }
  std::uint64_t dropped_frames() const override { return 0; }

 private:
  CaptureConfig config_;
  Pacing pacing_;
  std::uint64_t frame_counter_ = 0;
  std::shared_ptr<PixelBufferPool> pool_;
  std::optional<std::uint64_t> started_at_us_;
};

}  // namespace tr::capture
