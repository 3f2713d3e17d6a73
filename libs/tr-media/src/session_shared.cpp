/*
 * Holds the state that a session's threads share, and starts and stops those threads as a group.
 * Starting is all or nothing, and stopping raises a flag that the loops are expected to watch,
 * then joins them. LtrState pairs sent frames with tokens and moves a token to acked once its
 * frame is acknowledged, within one generation.
 */
#include "tr/media/session_shared.hpp"

#include <iterator>

#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"

namespace tr::media {

std::uint64_t LtrState::begin_generation() {
  ++generation;
  pending.clear();
  acked.clear();
  return generation;
}

void LtrState::record_sent(std::uint32_t frame_id, std::uint64_t token, std::uint64_t frame_generation) {
  // A frame from before the last begin_generation is ignored, so its token cannot enter the new
  // generation.
  if (frame_generation == generation) pending[frame_id] = token;
}

void LtrState::acknowledge(std::uint32_t frame_id) {
  auto it = pending.find(frame_id);
  if (it == pending.end()) return;
  acked.push_back(it->second);
  // Relies on pending being ordered by frame id. With 5, 7 and 9 pending, acknowledging 7 keeps
  // its token, drops 5 and 7 and leaves 9; a later acknowledgement of 5 finds nothing.
  pending.erase(pending.begin(), std::next(it));
}

SessionShared::SessionShared(std::uint8_t quality, std::uint64_t now_us)
    : last_heard(now_us), target_bitrate(session::quality_bitrate_preset(quality)), quality_index(quality) {}

std::shared_ptr<SessionShared> make_session_shared(std::uint8_t quality_index, std::uint64_t now_us) {
  return std::make_shared<SessionShared>(quality_index, now_us);
}

void session_media_end(SessionShared& shared, std::string reason) {
  base::diag("session ended: " + reason);
  // The reason goes in before the release store, so a thread that reads the ended state with
  // acquire also finds the reason.
  shared.set_end_reason(std::move(reason));
  shared.state.store(kPhaseEnded, std::memory_order_release);
}

ThreadSpawner default_thread_spawner() {
  return
      [](std::string name, std::function<void()> body) { return base::spawn_named(std::move(name), std::move(body)); };
}

base::Result<std::vector<std::thread>, std::string> start_session_threads(SessionShared& shared,
                                                                          std::vector<SessionThread> threads,
                                                                          const ThreadSpawner& spawn) {
  std::vector<std::thread> started;
  started.reserve(threads.size());
  for (auto& t : threads) {
    auto spawned = spawn(std::move(t.name), std::move(t.body));
    if (!spawned) {
      // Threads already running would otherwise go on streaming a session
      // that is reported as never started, out of reach of end_session.
      stop_session_threads(shared, started);
      return base::Err{std::string(kThreadStartFailedPrefix) + spawned.error()};
    }
    started.push_back(std::move(*spawned));
  }
  return started;
}

void stop_session_threads(SessionShared& shared, std::vector<std::thread>& threads) {
  // Must come before the joins, which wait for the loops to see it. Do not call this from one of
  // the session's own threads, as it would join itself.
  shared.stop.store(true, std::memory_order_seq_cst);
  // Leaves the caller's list empty, so a second call has nothing to join.
  std::vector<std::thread> joining = std::exchange(threads, {});
  for (auto& t : joining)
    if (t.joinable()) t.join();
  // The sink is released outside its lock: its destructor may call out.
  std::shared_ptr<VideoSink> sink = shared.video_sink.take();
  sink.reset();
}

std::shared_ptr<SessionShared> host_session_shared_new(session::Quality quality) {
  auto shared = make_session_shared(static_cast<std::uint8_t>(quality));
  // Replaces the preset bitrate that the constructor derived from the quality index.
  shared->target_bitrate.store(session::quality_bitrate(quality), std::memory_order_release);
  return shared;
}

void end_media_session(SessionShared& shared, std::string reason) { session_media_end(shared, std::move(reason)); }

}  // namespace tr::media
