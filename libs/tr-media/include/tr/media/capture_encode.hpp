#pragma once
// The host's capture and encode thread "tr-p2p-enc": takes the session's
// pictures, skips some when the bit rate is too low for every one of them or
// the viewer's window takes frames less often, applies the target bit rate,
// serves keyframe and long-term-reference recovery requests, hands each
// encoded frame to the recording and offers it to the video sender over the
// HostFrame channel without ever waiting.
//
// Shared state is read as atomics; the `ltr` lock is taken at most three
// times per encoded picture and never while the encoder runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tr/base/result.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/session/session_hook.hpp"
#include "tr/video/encoder.hpp"

namespace tr::media {

// Rate fit: at low bit rates only every k-th picture is encoded so that each
// encoded one keeps enough bits per pixel.
inline constexpr std::uint32_t kNominalFrameRate = 60;
inline constexpr std::uint32_t kMaxSkipFactor = 4;
inline constexpr double kLowerBitsPerPixel = 0.025;
// 0.037500000000000006: computed, not written, so that it is the same double.
inline constexpr double kUpperBitsPerPixel = 1.5 * kLowerBitsPerPixel;
// A new target is applied once it differs from the applied rate by more than this share.
inline constexpr std::uint32_t kBitrateChangeDivisor = 20;

// Bits per pixel of each encoded picture at `bitrate` when every k-th of 60 per second is encoded.
double bits_per_pixel(std::uint32_t bitrate, std::uint32_t width, std::uint32_t height, std::uint32_t k);

// The skip factor for the next picture, from the current one (1 to 4).
std::uint32_t fit_skip_factor(std::uint32_t k, std::uint32_t bitrate, std::uint32_t width, std::uint32_t height);

// True when `target` differs from `applied` by more than applied / 20.
bool bitrate_change_due(std::uint32_t applied, std::uint32_t target);

// Long-term references are asked for when TR_LTR is set to valid UTF-8 text
// that is neither empty nor "0"; `value` is the variable's value or null.
bool ltr_wanted(const char* value);

// Opens the picture source (true: the screen; false: the test pattern); the
// error is its display text.
using HostSourceOpener =
    std::function<base::Result<std::unique_ptr<capture::CaptureSource>, std::string>(bool real_screen)>;
// Makes the session encoder for a bit rate and long-term-reference choice.
using HostEncoderMaker =
    std::function<base::Result<std::unique_ptr<video::VideoEncoder>, std::string>(std::uint32_t bitrate, bool ltr)>;

HostSourceOpener default_host_source_opener();
HostEncoderMaker default_host_encoder_maker();

struct CaptureEncodeParams {
  HostFrameSender frames;
  std::string session_id;
  std::shared_ptr<SessionShared> shared;
  bool real_screen = false;
  HostSourceOpener open_source = default_host_source_opener();
  HostEncoderMaker make_encoder = default_host_encoder_maker();
  // The end of the session as its start was reported to the session hook;
  // empty: the loop makes its own.
  std::shared_ptr<session::HostSessionEnd> session_end;
};

// The body of "tr-p2p-enc". Ends on the session's stop flag, on a fatal
// error (through session_media_end), or when the video sender has gone; in
// every case it then lets go of the session's end, so the session hook
// hears that the session ended.
void capture_encode_loop(CaptureEncodeParams params);

}  // namespace tr::media
