#pragma once
// The process-wide observer through which recording learns of sessions, and
// the encoded frames the host hands to it. Recording implements it later.

#include <cstdint>
#include <memory>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/session/records.hpp"

namespace tr::session {

// One encoded video frame as the host hands it to recording.
struct RecordedVideoFrame {
  base::ByteView bytes;
  std::uint64_t capture_us = 0;
  std::uint64_t handoff_us = 0;
  std::uint64_t frame_index = 0;
  std::uint32_t last_input_seq = 0;
  bool keyframe = false;
};

class SessionHook {
 public:
  virtual ~SessionHook() = default;
  virtual void host_session_started(const SessionInfo& info) = 0;
  virtual bool is_recording(std::string_view session_id) = 0;
  virtual void record_video(std::string_view session_id, const RecordedVideoFrame& frame) = 0;
  virtual void record_audio(std::string_view session_id, std::uint64_t time_us, std::uint32_t samples,
                            base::ByteView packet) = 0;
  virtual void session_ended(std::string_view session_id) = 0;
};

// Installs the hook (replacing and releasing an earlier one); called once at start-up.
void set_session_hook(std::shared_ptr<SessionHook> hook);
// A new reference to the installed hook, or nullptr.
std::shared_ptr<SessionHook> session_hook();

}  // namespace tr::session
