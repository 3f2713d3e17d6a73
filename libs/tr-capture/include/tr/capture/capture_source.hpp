#pragma once
// Where the host's picture comes from: the screen or a synthetic test
// pattern, behind one interface owned by the capture and encode thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/capture/pixel_buffer.hpp"

namespace tr::capture {

// A rectangle of the desktop in pixels: one display of several.
struct CaptureRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureRegion&) const = default;
};

struct CaptureConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  bool show_cursor = true;
  // The chosen display's rectangle; none: the whole screen.
  std::optional<CaptureRegion> region;
};

// The picture size for a screen area of `width` x `height` pixels captured
// into a `box_width` x `box_height` configuration: as large as fits in the
// box with the area's own aspect (never stretched) but no larger than the
// area itself, even, at least 2 x 2.
std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t box_width, std::uint32_t box_height);

struct CapturedFrame {
  PixelBufferRef pixel_buffer;
  std::uint64_t seq = 0;
  std::int64_t pts_us = 0;
  // Microseconds on the uptime clock.
  std::uint64_t captured_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // False: NV12, video range.
  bool bgra = false;
  // The rectangles (in this picture's pixels) outside which it equals the
  // source's previous picture (seq - 1), so that an encoder can pass over
  // the rest cheaply; never smaller than what changed. None: any of it may
  // have changed.
  std::optional<std::vector<CaptureRegion>> damage = std::nullopt;
};

class CaptureError {
 public:
  enum class Kind { PermissionDenied, NoDisplay, Unsupported, Backend, Stopped };

  static CaptureError permission_denied(std::string detail) { return {Kind::PermissionDenied, std::move(detail)}; }
  static CaptureError no_display() { return {Kind::NoDisplay, {}}; }
  static CaptureError unsupported(std::string detail) { return {Kind::Unsupported, std::move(detail)}; }
  static CaptureError backend(std::string detail) { return {Kind::Backend, std::move(detail)}; }
  static CaptureError stopped() { return {Kind::Stopped, {}}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual tr::base::Result<void, CaptureError> start() = 0;
  // Nothing when `timeout` passed without a frame.
  virtual tr::base::Result<std::optional<CapturedFrame>, CaptureError> next_frame(
      std::chrono::microseconds timeout) = 0;
  virtual void stop() = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> frame_size() const = 0;
  virtual const char* name() const = 0;
  virtual std::uint64_t dropped_frames() const = 0;
  // The refresh rate of the display the pictures come from, in hertz, once
  // started; none when the display does not say.
  virtual std::optional<double> refresh_hz() const { return std::nullopt; }
};

// The refresh rate of a display mode from its pixel clock (Hz) and total
// line and frame lengths; 0 when they are missing.
double mode_refresh_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal, bool interlaced,
                       bool double_scan);

// What the host captures.
enum class CaptureKind { Screen, Synthetic };

// The advice carried by the permission error when this process cannot
// capture the X display: what makes the screen reachable, and how to show
// the synthetic test pattern instead.
inline constexpr const char* kScreenPermissionAdvice =
    "this terminal/app cannot open the X display to record the screen. Set DISPLAY to a running X server "
    "this user may connect to (see xhost and XAUTHORITY) and start Tovak Remote again, or start it with "
    "TR_SOURCE=pattern (make run TR_SOURCE=pattern) to show the synthetic test pattern instead";

// Both sources capture at 1920x1080, 60 frames per second. Fails with the
// display text of the error.
tr::base::Result<std::unique_ptr<CaptureSource>, std::string> open_capture_source(CaptureKind kind);

}  // namespace tr::capture
