#pragma once
// The host's audio sender "tr-audio-host", one per hosted session: it
// captures what the computer plays (or makes the test tone when asked),
// encodes 20 ms frames into sealed lane-1 datagrams (lane-3 parity when on),
// sends them on the session's link, hands each Opus packet to the recording
// while the session is recorded, and follows the viewer's lane-5 reports: a
// measured loss of 2 % or more raises the redundancy depth to 3 and the
// Opus expected loss to 1.25 times the loss (5 to 30 %).
//
// Session audio times are on the monotonic clock, the link's clock, so the
// viewer can relate them to its own through the link's clock offset.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/audio/capture.hpp"
#include "tr/audio/device.hpp"
#include "tr/audio/encoder.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"

namespace tr::media {

inline constexpr std::string_view kHostAudioThreadName = "tr-audio-host";

enum class HostAudioMode : std::uint8_t {
  Tone = 0,          // the test tone only
  SystemOrTone = 1,  // system audio, the tone when it cannot start
  SystemOnly = 2,    // system audio or no sound (what hosted sessions use)
};

// The sender's adaptation to the viewer's reports.
struct RedundancyControl {
  double threshold = 0.02;
  std::uint32_t depth_at_loss = 3;
  std::uint32_t depth = 1;
  std::int32_t loss_pct = 5;
  std::uint64_t reports = 0;
};

// The redundancy depth and Opus loss setting for a reported loss fraction
// (clamped to 0..1); nothing for a value that is not finite.
struct RedundancySetting {
  std::uint32_t depth = 1;
  std::int32_t loss_pct = 5;
  bool operator==(const RedundancySetting&) const = default;
};
std::optional<RedundancySetting> redundancy_for_loss(const RedundancyControl& control, float loss_fraction);

// The loss fraction of a sealed lane-5 report datagram, or nothing when it
// is no valid report (too short, not audio, another lane, fails to open or
// decode, no report flag, a value that is not finite).
std::optional<float> open_audio_report(audio::AudioLaneOpen& lane, base::ByteView datagram);

// Sends one sealed audio datagram on the link: to the mesh thread's queue on
// a mesh link, else to the current path. Fails with "not an tr-audio
// datagram" for anything that is not one, or the link's error.
base::Result<void, std::string> send_audio_datagram(const link::MediaLink& link, base::ByteView datagram);

// {"frames","kbps","red_dist","loss_pct_reported","reports","send_err","source"}.
base::Json host_audio_status(std::uint64_t frames, std::uint64_t bytes, const RedundancyControl& control,
                             std::uint64_t send_errors, bool system);

using SystemAudioStarter = std::function<base::Result<std::unique_ptr<audio::AudioSource>, audio::AudioError>()>;

struct HostAudioParams {
  std::string session_id;
  std::shared_ptr<SessionShared> shared;  // its stop flag ends the thread
  link::LinkHandle link;
  HostAudioMode mode = HostAudioMode::SystemOnly;
  SystemAudioStarter start_system;  // empty: the PulseAudio monitor
  std::shared_ptr<Locked<base::Json>> status = std::make_shared<Locked<base::Json>>();
};

// The thread body; returns at the stop flag, or at once when system audio
// cannot start in SystemOnly mode.
void host_audio_loop(HostAudioParams params);

}  // namespace tr::media
