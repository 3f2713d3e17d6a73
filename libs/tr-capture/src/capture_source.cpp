#include "tr/capture/capture_source.hpp"

#include <algorithm>
#include <cstdlib>

#include "linux_x11_backend.hpp"
#include "tr/base/text.hpp"
#include "tr/capture/screen_source.hpp"
#include "tr/capture/synthetic_source.hpp"

namespace tr::capture {

std::string CaptureError::message() const {
  switch (kind_) {
    case Kind::PermissionDenied: return tr::base::fill("screen recording permission not granted: {}", detail_);
    case Kind::NoDisplay: return "no display available to capture";
    case Kind::Unsupported: return tr::base::fill("capture backend not implemented on this platform: {}", detail_);
    case Kind::Backend: return tr::base::fill("capture backend error: {}", detail_);
    case Kind::Stopped: return "capture source stopped";
  }
  return {};
}

std::pair<std::uint32_t, std::uint32_t> fit_capture_size(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t box_width, std::uint32_t box_height) {
  const auto even = [](double v) { return std::max<std::uint32_t>(static_cast<std::uint32_t>(v) & ~1u, 2); };
  if (width == 0 || height == 0) return {even(box_width), even(box_height)};
  const double scale = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  // Never enlarged: a larger picture holds nothing more, and every stage
  // after capture (conversion, encoding, decoding, drawing) pays for its
  // pixels. An odd side loses its last pixel rather than gain one.
  if (scale >= 1.0) return {even(width), even(height)};
  // Rounded to the nearest even size, so a box of the area's own shape is kept exactly.
  return {even(width * scale + 1.0), even(height * scale + 1.0)};
}

double mode_refresh_hz(std::uint64_t dot_clock, std::uint32_t htotal, std::uint32_t vtotal, bool interlaced,
                       bool double_scan) {
  if (htotal == 0 || vtotal == 0) return 0;
  double rate = static_cast<double>(dot_clock) / (static_cast<double>(htotal) * vtotal);
  // An interlaced mode shows two fields per frame; a double-scanned one each line twice.
  if (interlaced) rate *= 2;
  if (double_scan) rate /= 2;
  return rate;
}

tr::base::Result<std::unique_ptr<CaptureSource>, std::string> open_capture_source(CaptureKind kind) {
  const CaptureConfig config{1920, 1080, 60, true};
  if (kind == CaptureKind::Synthetic) {
    return std::unique_ptr<CaptureSource>(std::make_unique<SyntheticSource>(config));
  }
  // The display is fixed when the source is made, not when it starts.
  const char* env = std::getenv("DISPLAY");
  const std::optional<std::string> display = env ? std::optional<std::string>(env) : std::nullopt;
  if (!display || !x11_capture_permitted(display)) {
    return tr::base::Err{CaptureError::permission_denied(kScreenPermissionAdvice).message()};
  }
  return std::unique_ptr<CaptureSource>(std::make_unique<ScreenCaptureSource>(config, make_x11_backend(display)));
}

}  // namespace tr::capture
