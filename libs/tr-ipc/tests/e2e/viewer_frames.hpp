#pragma once
// What the end-to-end tests need to know about the frames of a session this
// process views: whether its receive loop delivers yet, and where the first
// keyframe stands among a window's video messages.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/engine/engine.hpp"
#include "tr/ipc/video_channel.hpp"
#include "tr/media/session_shared.hpp"

namespace tr::ipc::test {

// Waits until the viewer's receive loop has delivered `count` frames of the
// session (to whatever window is attached, or none); false when it has not
// within `limit`.
inline bool frames_delivered(engine::Engine& viewer, const std::string& session, std::uint64_t count,
                             std::chrono::seconds limit) {
  constexpr std::size_t kDeliveredStat = 2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t delivered = 0;
    if (auto sessions = viewer.find_session(session)) {
      std::lock_guard lock(sessions->mutex);
      auto it = sessions->map.find(session);
      if (it != sessions->map.end() && it->second.shared)
        delivered = it->second.shared->receiver_stats.get()[kDeliveredStat];
    }
    if (delivered >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Index of the first keyframe among a window's video messages (their number
// when there is none).
inline std::size_t first_keyframe(const std::vector<base::Bytes>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto m = decode_video_frame_message(messages[i]);
    if (m && m->header.keyframe == 1) return i;
  }
  return messages.size();
}

}  // namespace tr::ipc::test
