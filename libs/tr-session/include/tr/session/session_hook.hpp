#pragma once
// The process-wide observer through which recording learns of sessions, and
// the encoded frames the host hands to it. Recording implements it later.

#include <cstdint>
#include <memory>
#include <string>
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

// The end of a host session whose start the hook was told: the hook hears it
// once, when the last holder lets go, whichever way the session goes (its
// media threads ran and ended, or never started at all).
class HostSessionEnd {
 public:
  explicit HostSessionEnd(std::string session_id) : session_id_(std::move(session_id)) {}
  ~HostSessionEnd();
  HostSessionEnd(const HostSessionEnd&) = delete;
  HostSessionEnd& operator=(const HostSessionEnd&) = delete;

 private:
  std::string session_id_;
};

// Tells the installed hook that a host session started and hands back that
// session's end, to be held by whatever runs the session.
std::shared_ptr<HostSessionEnd> report_host_session_start(const SessionInfo& info);

// Installs the hook (replacing and releasing an earlier one); called once at start-up.
void set_session_hook(std::shared_ptr<SessionHook> hook);
// A new reference to the installed hook, or nullptr.
std::shared_ptr<SessionHook> session_hook();

}  // namespace tr::session
