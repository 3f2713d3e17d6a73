/*
 * Passes a host session's start, media and end on to the recorder behind recorder_, which must be
 * set before the first call. No session state is kept here: the id given with a call is handed on
 * for the recorder to match.
 */
#include "tr/record/recorder_hook.hpp"

namespace tr::record {

void RecorderHook::host_session_started(const session::SessionInfo& info) {
  // Both sides of display 0 must be known: 1920 by 0 leaves first_display unset, as an empty
  // display list does.
  HostSessionStart start;
  start.session_id = info.session_id;
  start.peer_device_id = info.peer.id;
  start.peer_name = info.peer.name;
  // A size not known yet (0) leaves the recorder's own.
  if (!info.displays.empty() && info.displays[0].width != 0 && info.displays[0].height != 0)
    start.first_display = std::make_pair(info.displays[0].width, info.displays[0].height);
  recorder_->on_session_start(start);
}

bool RecorderHook::is_recording(std::string_view session_id) { return recorder_->recording_active(session_id); }

void RecorderHook::record_video(std::string_view session_id, const session::RecordedVideoFrame& frame) {
  recorder_->record_video_frame(session_id, frame.bytes, frame.capture_us);
}

void RecorderHook::record_audio(std::string_view session_id, std::uint64_t time_us, std::uint32_t samples,
                                base::ByteView packet) {
  recorder_->record_audio_packet(session_id, time_us, samples, packet);
}

void RecorderHook::session_ended(std::string_view session_id) { recorder_->on_session_end(session_id); }

}  // namespace tr::record
