#pragma once
// The media threads a remote session starts once its link is up, behind one
// start shape for both roles. Until the full video pipeline runs here, both
// sides run test media: the host sends numbered test frames on the main lane
// and the viewer answers with input test events on the input lane. Either
// side ends the session when the other has been silent for 8 s.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/engine/engine.hpp"
#include "tr/engine/media_link.hpp"

namespace tr::engine {

inline constexpr std::uint64_t kTestFramePeriodUs = 33'000;
inline constexpr std::uint64_t kTestInputPeriodUs = 100'000;
inline constexpr std::uint64_t kPeerSilenceLimitUs = 8'000'000;
inline constexpr const char* kPeerSilentText = "The remote computer stopped sending. It may have gone offline.";
inline constexpr const char* kLinkStoppedText = "The session's link has stopped.";

// What one session's test media counted; read by anyone.
struct TestMediaCounters {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> inputs_sent{0};
  std::atomic<std::uint64_t> inputs_received{0};
};

// The counters of a session that ran test media in this process, if any.
std::shared_ptr<TestMediaCounters> test_media_counters(const std::string& session_id);

// A test frame's payload carries its number, so the viewer can tell frames apart.
proto::Packet test_frame_packet(std::uint32_t sequence, std::uint32_t frame_number);
std::optional<std::uint32_t> test_frame_number(const proto::Packet& packet);

// Starts the hosted side ("tr-p2p-host") or the viewed side ("tr-p2p-view")
// of a session on `link`; returns the threads in start order. The threads
// hold their own link reference and end at the media stop flag. Error:
// "Could not start the session thread: " and the system error.
base::Result<std::vector<std::thread>, std::string> start_hosted_media(const std::string& session_id,
                                                                       std::shared_ptr<SessionShared> shared,
                                                                       LinkHandle link);
base::Result<std::vector<std::thread>, std::string> start_viewer_media(const std::string& session_id,
                                                                       std::shared_ptr<SessionShared> shared,
                                                                       LinkHandle link);

}  // namespace tr::engine
