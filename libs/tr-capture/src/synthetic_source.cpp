/*
 * Produces a moving NV12 test picture at the configured frame rate, without any screen. start()
 * creates the buffer pool and notes the start time; next_frame() waits until the next frame is
 * due, takes a buffer and paints it through draw_test_pattern(). Due times are counted from the
 * start, not from the previous frame, so rounding and late calls do not add up. Every moving part
 * is computed from the frame number alone; only the caption also carries the time. stop() drops
 * the pool and the start time, after which next_frame() reports stopped until the next start().
 */
#include "tr/capture/synthetic_source.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "font8x8.hpp"
#include "tr/base/clock.hpp"

namespace tr::capture {
namespace {

constexpr std::uint8_t kLumaBlack = 16;
constexpr std::uint8_t kLumaWhite = 235;
constexpr std::uint32_t kCaptionTop = 32;
constexpr std::uint32_t kCaptionLeft = 32;
// One glyph cell of 32 rows plus the inset of 4 above and below.
constexpr std::uint32_t kCaptionBoxHeight = 40;
constexpr std::uint32_t kCaptionInset = 4;
constexpr std::uint32_t kGlyphScale = 4;
constexpr std::uint32_t kGlyphCell = 8 * kGlyphScale;

void real_sleep(std::uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void draw_luma_ramp(PixelBuffer& b, std::uint64_t n) {
  // Video range 16..235 for each ramp step 0..255.
  std::array<std::uint8_t, 256> level{};
  // Step 0 maps to 16, step 128 to 109 + 16 = 125 and step 255 to 235.
  for (unsigned v = 0; v < 256; ++v) level[v] = static_cast<std::uint8_t>(v * 219 / 255 + 16);
  const std::uint32_t shift = static_cast<std::uint32_t>((4 * n) % 256);
  for (std::uint32_t y = 0; y < b.height(); ++y) {
    std::uint8_t* row = b.plane(0) + y * b.bytes_per_row(0);
    // The ramp runs diagonally and moves 4 steps per frame. For n = 10, y = 5 and x = 3 the step
    // is 5 + 40 + 3 = 48, which is luma 57.
    const std::uint32_t base = (y + shift) % 256;
    for (std::uint32_t x = 0; x < b.width(); ++x) row[x] = level[(base + x) & 0xFF];
  }
}

void draw_bar(PixelBuffer& b, std::uint64_t n) {
  const std::uint32_t w = b.width();
  const std::uint32_t bar_width = std::max(w / 24, 4u);
  // Moves 12 columns per frame and wraps at the width; the max() avoids a modulo by zero. At width
  // 1920 the bar is 80 wide, and frame 158 starts it at 1896, where the right edge cuts it to 24.
  const std::uint32_t left = static_cast<std::uint32_t>((12 * n) % std::max(w, 1u));
  const std::uint32_t right = std::min(left + bar_width, w);
  for (std::uint32_t y = 0; y < b.height(); ++y) {
    std::memset(b.plane(0) + y * b.bytes_per_row(0) + left, kLumaWhite, right - left);
  }
}

void draw_chroma(PixelBuffer& b, std::uint64_t n) {
  const std::uint32_t pairs = b.width() / 2;
  const std::uint32_t rows = b.height() / 2;
  const std::uint32_t cb_shift = static_cast<std::uint32_t>((4 * n) % 64);
  const std::uint32_t cr_shift = static_cast<std::uint32_t>((2 * n) % 64);
  for (std::uint32_t cy = 0; cy < rows; ++cy) {
    std::uint8_t* row = b.plane(1) + cy * b.bytes_per_row(1);
    // Both chroma values stay within 96..159. Cr changes by row and Cb by column, so a mix-up of
    // the two shows. For n = 10, row 0 has Cr 96 + 20 = 116.
    const auto cr = static_cast<std::uint8_t>(96 + (cy + cr_shift) % 64);
    for (std::uint32_t cx = 0; cx < pairs; ++cx) {
      row[2 * cx] = static_cast<std::uint8_t>(96 + (cx + cb_shift) % 64);
      row[2 * cx + 1] = cr;
    }
  }
}

void draw_caption(PixelBuffer& b, const std::string& caption) {
  const std::uint32_t w = b.width();
  const std::uint32_t h = b.height();
  if (h > kCaptionTop) {
    const std::uint32_t box_rows = std::min(h - kCaptionTop, kCaptionBoxHeight);
    const std::uint64_t text_width = std::uint64_t{kGlyphCell} * caption.size() + 2 * kCaptionInset;
    // Guards the unsigned subtraction: a picture no wider than the left margin gets a box of zero
    // columns instead of a wrapped, huge count.
    const std::uint64_t room = w > kCaptionLeft ? w - kCaptionLeft : 0;
    const auto box_cols = static_cast<std::uint32_t>(std::min(room, text_width));
    for (std::uint32_t y = kCaptionTop; y < kCaptionTop + box_rows; ++y) {
      std::memset(b.plane(0) + y * b.bytes_per_row(0) + kCaptionLeft, kLumaBlack, box_cols);
    }
  }
  const std::uint32_t top = kCaptionTop + kCaptionInset;
  const std::uint32_t left = kCaptionLeft + kCaptionInset;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    // The modulo keeps the index inside the 128 glyphs for bytes above ASCII.
    const auto& glyph = kFont8x8Basic[static_cast<unsigned char>(caption[i]) % 128];
    for (std::uint32_t r = 0; r < 8; ++r) {
      const std::uint32_t y0 = top + kGlyphScale * r;
      if (y0 >= h) break;
      for (std::uint32_t bit = 0; bit < 8; ++bit) {
        if (!(glyph[r] & (1u << bit))) continue;
        // Bit 0 is the leftmost pixel of a glyph row. Character 1, bit 2 starts at 36 + 32 + 8 =
        // 76.
        const std::uint64_t x0 = left + kGlyphCell * i + kGlyphScale * bit;
        // A block that would pass the right edge is left out whole, while the row loop below cuts
        // blocks at the bottom edge.
        if (x0 + kGlyphScale > w) continue;
        for (std::uint32_t y = y0; y < y0 + kGlyphScale && y < h; ++y) {
          std::memset(b.plane(0) + y * b.bytes_per_row(0) + x0, kLumaWhite, kGlyphScale);
        }
      }
    }
  }
}

}  // namespace

std::string synthetic_caption(std::uint64_t n, std::uint64_t t_us) {
  // Two 20-digit numbers make 64 characters, so the text always fits.
  char text[96];
  std::snprintf(text, sizeof text, "TOVAK-REMOTE  FRAME %06" PRIu64 "  T=%" PRIu64, n, t_us);
  return text;
}

// The order matters in the luma plane: the ramp overwrites all of it, then the bar goes on top,
// and the caption comes last so that the bar never hides it.
void draw_test_pattern(PixelBuffer& buffer, std::uint64_t n, const std::string& caption) {
  draw_luma_ramp(buffer, n);
  draw_bar(buffer, n);
  draw_chroma(buffer, n);
  draw_caption(buffer, caption);
}

SyntheticSource::SyntheticSource(CaptureConfig config) : SyntheticSource(config, Pacing{}) {}

// Pacing may leave out the clock, the sleep or both; the real ones fill in.
SyntheticSource::SyntheticSource(CaptureConfig config, Pacing pacing) : config_(config), pacing_(std::move(pacing)) {
  if (!pacing_.clock) pacing_.clock = &tr::base::MonotonicClock::instance();
  if (!pacing_.sleep) pacing_.sleep = real_sleep;
}

tr::base::Result<void, CaptureError> SyntheticSource::start() {
  auto pool = PixelBufferPool::create(config_.width, config_.height);
  if (!pool) {
    return tr::base::Err{CaptureError::backend("CVPixelBufferPoolCreate failed: " + std::to_string(pool.error()))};
  }
  pool_ = std::move(pool.value());
  started_at_us_ = pacing_.clock->now_us();
  frame_counter_ = 0;
  return tr::base::ok_result;
}

tr::base::Result<std::optional<CapturedFrame>, CaptureError> SyntheticSource::next_frame(
    std::chrono::microseconds timeout) {
  if (!started_at_us_ || !pool_) return tr::base::Err{CaptureError::stopped()};

  const std::uint64_t period_ns = 1'000'000'000ull / std::max(config_.fps, 1u);
  // Keeps the product below within 64 bits: 2^32 times at most 10^9 ns is about 4.3 * 10^18. At 30
  // fps frame 3 is due 99999 us after the start.
  const std::uint64_t n32 = frame_counter_ & 0xFFFF'FFFFull;
  const std::uint64_t due_us = *started_at_us_ + n32 * period_ns / 1000;
  const std::uint64_t now_us = pacing_.clock->now_us();
  if (due_us > now_us) {
    const std::uint64_t wait_us = due_us - now_us;
    const auto timeout_us = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
    // The frame is not due within the timeout: sleep only that long and leave the counter alone,
    // so the next call waits for the same frame. A caller running late gets the overdue frames one
    // after another without sleeping; none is skipped.
    if (timeout_us < wait_us) {
      pacing_.sleep(timeout_us);
      return std::optional<CapturedFrame>{};
    }
    pacing_.sleep(wait_us);
  }

  // Counted before the buffer is taken, so a failed take uses up a number.
  const std::uint64_t n = frame_counter_++;
  // Read before drawing because the caption shows it; pts_us carries the same value, while
  // captured_us is read once the picture is finished.
  const std::uint64_t t = tr::base::uptime_us();
  const std::string caption = synthetic_caption(n, t);

  auto taken = pool_->take();
  if (!taken) {
    return tr::base::Err{
        CaptureError::backend("CVPixelBufferPoolCreatePixelBuffer failed: " + std::to_string(taken.error()))};
  }
  PixelBufferRef buffer = std::move(taken.value());
  // The drawing functions write one luma plane and one interleaved chroma plane, so another layout
  // must not reach them.
  if (buffer->format() != PixelFormat::Nv12) {
    return tr::base::Err{CaptureError::backend("expected an NV12 pixel buffer")};
  }
  draw_test_pattern(*buffer, n, caption);
  const std::uint64_t t2 = tr::base::uptime_us();

  CapturedFrame frame;
  frame.pixel_buffer = std::move(buffer);
  frame.seq = n;
  frame.pts_us = static_cast<std::int64_t>(t);
  frame.captured_us = t2;
  frame.width = config_.width;
  frame.height = config_.height;
  frame.bgra = false;
  return std::optional<CapturedFrame>(std::move(frame));
}

void SyntheticSource::stop() {
  started_at_us_.reset();
  pool_.reset();
}

}  // namespace tr::capture
