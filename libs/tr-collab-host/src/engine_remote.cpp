// The live remote sessions as the engine of the video state holds them.

#include "tr/collab_host/relay.hpp"
#include "tr/engine/engine.hpp"
#include "tr/ipc/host_state.hpp"

namespace tr::collab_host {
namespace {

class EngineRemoteSessions final : public RemoteSessions {
 public:
  explicit EngineRemoteSessions(std::shared_ptr<ipc::VideoState> video) : video_(std::move(video)) {}

  // The map lookup, the null check and the clone share one hold of the sessions' mutex, and the
  // caller gets the clone rather than a reference into the map, so it needs no lock afterwards. A
  // missing video state, engine, session or link gives nullopt, which attach_relay_link answers
  // with false.
  std::optional<link::LinkHandle> live_link(std::string_view session_id) override {
    if (!video_ || !video_->engine) return std::nullopt;
    auto sessions = video_->engine->find_session(session_id);
    if (!sessions) return std::nullopt;
    std::lock_guard lock(sessions->mutex);
    auto it = sessions->map.find(std::string(session_id));
    if (it == sessions->map.end() || !it->second.link) return std::nullopt;
    return link::clone_media_link(it->second.link);
  }

 private:
  std::shared_ptr<ipc::VideoState> video_;
};

}  // namespace

std::shared_ptr<RemoteSessions> engine_remote_sessions(std::shared_ptr<ipc::VideoState> video) {
  return std::make_shared<EngineRemoteSessions>(std::move(video));
}

}  // namespace tr::collab_host
