#pragma once
// The session hook that start-up installs once recording storage has opened:
// what the host's loop, encoder and audio threads and the viewer's video
// channel and audio thread hand to the process's session hook reaches the
// live recorder through it.

#include <memory>
#include <string_view>

#include "tr/record/recorder.hpp"
#include "tr/session/session_hook.hpp"

namespace tr::record {

class RecorderHook final : public session::SessionHook {
 public:
  explicit RecorderHook(std::shared_ptr<LiveRecorder> recorder) : recorder_(std::move(recorder)) {}
  // A compliance recording of an incoming session, when the policy asks for one.
  void host_session_started(const session::SessionInfo& info) override;
  bool is_recording(std::string_view session_id) override;
  void record_video(std::string_view session_id, const session::RecordedVideoFrame& frame) override;
  void record_audio(std::string_view session_id, std::uint64_t time_us, std::uint32_t samples,
                    base::ByteView packet) override;
  // Stops the recording as the session's own end (a compliance recording too).
  void session_ended(std::string_view session_id) override;

 private:
  std::shared_ptr<LiveRecorder> recorder_;
};

}  // namespace tr::record
