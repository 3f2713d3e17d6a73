/*
 * Assembles the threads of a hosted or a viewed session and starts them as one group. A hosted
 * session has a capture and encode thread that feeds a sender thread through a frame channel, a
 * stats thread and, if asked for, an audio thread; a viewer has a receive thread and a stats
 * thread. The threads meet in one SessionShared, which each body keeps alive through its own
 * shared pointer.
 */
#include "tr/media/session_media.hpp"

#include <utility>

#include "tr/media/session_stats.hpp"
#include "tr/media/video_sender.hpp"
#include "tr/media/viewer_loop.hpp"

namespace tr::media {
namespace {

// The body moves its captures into the loop, so it can be run once only; the same holds for the
// other thread bodies here.
SessionThread stats_thread(std::string session_id, std::shared_ptr<SessionShared> shared, link::LinkHandle link,
                           std::shared_ptr<session::EngineEvents> events) {
  return SessionThread{"tr-p2p-stats", [id = std::move(session_id), shared = std::move(shared), link = std::move(link),
                                        events = std::move(events)]() mutable {
                         session_stats_loop(std::move(id), std::move(shared), std::move(link), std::move(events));
                       }};
}

}  // namespace

base::Result<std::vector<std::thread>, std::string> start_hosted_media(HostedMediaStart start) {
  // One end goes to the encoder thread and the other to the sender thread; neither end is kept
  // here.
  auto [frames_out, frames_in] = make_host_frame_channel();
  std::shared_ptr<SessionShared> shared = start.shared;
  std::vector<SessionThread> threads;

  CaptureEncodeParams encode{.frames = std::move(frames_out),
                             .session_id = start.session_id,
                             .shared = shared,
                             .real_screen = start.real_screen,
                             .open_source = std::move(start.open_source),
                             .make_encoder = std::move(start.make_encoder),
                             .session_end = std::move(start.session_end)};
  threads.push_back(
      SessionThread{"tr-p2p-enc", [encode = std::move(encode)]() mutable { capture_encode_loop(std::move(encode)); }});
  VideoSenderConfig sender;
  sender.privacy = std::move(start.privacy);
  sender.session_id = start.session_id;
  threads.push_back(SessionThread{
      "tr-p2p-host", [frames = std::move(frames_in), shared, link = start.link, input = std::move(start.input),
                      sender = std::move(sender)]() mutable {
        video_sender_loop(std::move(frames), std::move(shared), std::move(link), std::move(input), std::move(sender));
      }});
  threads.push_back(stats_thread(start.session_id, shared, start.link, std::move(start.events)));
  // The optional is both the switch and the mode: empty means no audio thread, and the audio
  // callbacks in start go unused.
  if (start.audio) {
    HostAudioParams audio{.session_id = start.session_id,
                          .shared = shared,
                          .link = start.link,
                          .mode = *start.audio,
                          .start_system = std::move(start.start_system_audio),
                          .status = std::move(start.audio_status)};
    threads.push_back(SessionThread{std::string(kHostAudioThreadName),
                                    [audio = std::move(audio)]() mutable { host_audio_loop(std::move(audio)); }});
  }
  // Nothing runs before this call, so the setup above needs no undoing. If one thread fails to
  // start, those already running are stopped and joined before the error returns.
  return start_session_threads(*shared, std::move(threads), start.spawn);
}

base::Result<std::vector<std::thread>, std::string> start_viewer_media(ViewerMediaStart start) {
  std::shared_ptr<SessionShared> shared = start.shared;
  std::vector<SessionThread> threads;
  threads.push_back(SessionThread{"tr-p2p-view", [shared, link = start.link]() mutable {
                                    viewer_receive_loop(std::move(shared), std::move(link));
                                  }});
  // Last use of the id, link and events, so they can be moved; the receive thread above took its
  // own copy of the link first.
  threads.push_back(stats_thread(std::move(start.session_id), shared, std::move(start.link), std::move(start.events)));
  return start_session_threads(*shared, std::move(threads), start.spawn);
}

}  // namespace tr::media
