#pragma once
// Pieces for running the real host video sender and viewer receive loop
// against each other under loss, delay and rate caps: a synthetic encoder
// that fills the HostFrame channel with self-checking frames, a sink that
// checks every frame it is handed, and the run that joins them over two
// sealed links.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/media/viewer_frame.hpp"

namespace tr::media::test {

// What a synthetic frame says about itself; the rest of it is a pattern
// derived from the index, so any changed byte is caught.
struct SyntheticFrameInfo {
  std::uint64_t index = 0;  // the producer's own count, from 0
  std::uint64_t capture_us = 0;
  bool keyframe = false;
};

inline constexpr std::size_t kSyntheticHeaderSize = 24;

base::Bytes make_synthetic_frame(const SyntheticFrameInfo& info, std::size_t size);
// The frame's header when every byte is as it was made, else nothing.
std::optional<SyntheticFrameInfo> check_synthetic_frame(base::ByteView bytes);

struct FrameSizes {
  std::size_t delta = 30'000;
  std::size_t keyframe = 300'000;
};

// The sizes an encoder held to `target_bitrate` would make: the nominal
// sizes, scaled down together when one keyframe interval of them would need
// more than the target.
FrameSizes frame_sizes_for(std::uint32_t target_bitrate, FrameSizes nominal, std::uint32_t fps,
                           std::uint32_t keyframe_interval_frames);

// Stands in for the capture and encode loop: frames at a fixed rate with a
// keyframe every `keyframe_interval_frames` and whenever the session asks for
// one, sized to the published bit rate, offered to the channel without
// waiting (a full channel costs the frame, as with the real loop).
class SyntheticEncoder {
 public:
  struct Config {
    std::uint32_t fps = 60;
    std::uint32_t keyframe_interval_frames = 120;
    FrameSizes nominal;
  };
  SyntheticEncoder(HostFrameSender frames, std::shared_ptr<SessionShared> shared, Config config);
  ~SyntheticEncoder();
  SyntheticEncoder(const SyntheticEncoder&) = delete;
  SyntheticEncoder& operator=(const SyntheticEncoder&) = delete;

  base::Result<void, std::string> start();
  void stop();

  std::uint64_t offered() const { return offered_.load(); }
  std::uint64_t refused() const { return refused_.load(); }
  std::uint64_t keyframes() const { return keyframes_.load(); }

 private:
  void run();

  HostFrameSender frames_;
  std::shared_ptr<SessionShared> shared_;
  Config config_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> offered_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> keyframes_{0};
  std::thread thread_;
};

// Checks and records every frame the receive loop delivers.
class CheckingSink final : public VideoSink {
 public:
  struct Delivered {
    std::uint64_t index = 0;
    std::uint32_t frame_number = 0;
    std::uint64_t delay_us = 0;  // capture to delivery
  };
  void take(const ReceivedFrame& frame) override;

  std::vector<Delivered> delivered() const;
  std::uint64_t corrupt() const;
  // Frames handed over out of order or twice.
  std::uint64_t misordered() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Delivered> delivered_;
  std::uint64_t corrupt_ = 0;
  std::uint64_t misordered_ = 0;
};

// Both ends of a session's media over a pair of links.
struct MediaRunConfig {
  std::uint64_t duration_ms = 8'000;
  // After the encoder stops, time for the last frames to arrive and be repaired.
  std::uint64_t drain_ms = 1'000;
  std::uint8_t quality_index = session::kDefaultQualityIndex;
  SyntheticEncoder::Config encoder;
  // How often the published bit rate is sampled.
  std::uint64_t rate_sample_ms = 100;
  // Run once, this long after the start (a change of the network mid-session).
  std::function<void()> midway;
  std::uint64_t midway_ms = 0;
};

struct MediaRunResult {
  std::uint64_t frames_offered = 0;
  std::uint64_t frames_sent = 0;  // cut into packets by the sender
  std::uint64_t frames_dropped_by_sender = 0;
  std::uint64_t retransmissions_sent = 0;
  std::uint64_t repair_packets_sent = 0;
  std::uint64_t keyframe_requests_seen = 0;
  ReceiverStatCounters receiver{};  // the viewer's published counters
  std::vector<CheckingSink::Delivered> delivered;
  std::uint64_t corrupt = 0;
  std::uint64_t misordered = 0;
  std::vector<std::uint32_t> published_rates;  // target_bitrate samples, oldest first
  std::vector<std::uint64_t> host_bytes_sent;  // the host link's sent bytes, sampled with them
  std::optional<std::string> host_end_reason;
  std::optional<std::string> viewer_end_reason;

  std::uint64_t frames_delivered() const { return delivered.size(); }
  std::uint64_t frames_on_time(std::uint64_t limit_us) const;
  std::uint64_t fec_repaired() const { return receiver[5]; }
  std::uint64_t retransmissions_received() const { return receiver[14]; }
  std::uint64_t nacked_fragments() const { return receiver[7]; }
  std::uint64_t given_up() const { return receiver[3]; }
  std::uint64_t skipped() const { return receiver[4]; }
  std::uint64_t median_delay_us() const;
  // The encoder's frame indices missing among those delivered, as ranges
  // "first-last" (those before the first delivered frame included), so a
  // shortfall shows where in the session it happened.
  std::string missing_ranges() const;
  std::string summary(std::uint64_t on_time_limit_us) const;
};

// Runs the encoder, the real video sender and the real receive loop (threads
// "tr-p2p-enc", "tr-p2p-host", "tr-p2p-view") on `host` and `viewer` for the
// configured time, then stops them and gathers the figures.
base::Result<MediaRunResult, std::string> run_media(link::LinkHandle host, link::LinkHandle viewer,
                                                    const MediaRunConfig& config);

}  // namespace tr::media::test
