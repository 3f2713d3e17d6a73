// The engine's sessions as the clipboard hand-off attachment sees them. Kept
// apart from the command wiring so that test programs with an engine but no
// command layer can attach the hand-off the same way.

#include "cliphandoff_engine_links.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tr/link/media_link.hpp"

namespace tr::app {

namespace {

class EngineLinks final : public session_files::SessionLinks {
 public:
  explicit EngineLinks(std::function<std::shared_ptr<engine::Engine>()> engine)
      : engine_(std::move(engine)), cut_(cut_path()) {}

  base::Result<std::optional<session_files::SessionLinkEnds>, std::string> find(
      const std::string& session_id) override {
    using Ends = std::optional<session_files::SessionLinkEnds>;
    auto engine = engine_ ? engine_() : nullptr;
    if (!engine) return base::Err{std::string("no engine")};
    auto sessions = engine->find_session(session_id);
    if (!sessions) return Ends{};
    link::LinkHandle media;
    bool initiator = false;
    session_files::SessionPeer peer;
    {
      std::lock_guard lock(sessions->mutex);
      auto it = sessions->map.find(session_id);
      if (it == sessions->map.end() || !it->second.link) return Ends{};
      media = link::clone_media_link(it->second.link);
      initiator = it->second.viewer;
      // The device the session's key exchange proved, by the id and name
      // the rendezvous service gave with the offer.
      peer = session_files::SessionPeer{it->second.info.peer.id, it->second.info.peer.name};
    }
    auto lane = link::link_lane(*media, link::Lane::File);
    session_files::SessionLinkEnds ends;
    ends.make_sink = [sending = link::clone_link_channels(lane)] {
      return link::make_lane_sink(link::clone_link_channels(sending));
    };
    ends.receive = [lane = std::move(lane), cut = cut_](std::vector<base::Bytes>& out, std::size_t max,
                                                        std::chrono::milliseconds wait) mutable {
      const std::size_t n = lane.inbound.pop_batch_wait(out, max, wait);
      if (n == 0 || cut.empty() || ::access(cut.c_str(), F_OK) != 0) return n;
      out.clear();
      return std::size_t{0};
    };
    ends.initiator = initiator;
    ends.peer = std::move(peer);
    return Ends(std::move(ends));
  }

 private:
  std::function<std::shared_ptr<engine::Engine>()> engine_;
  // TR_TEST_FILE_LINK_CUT (test_hooks.hpp): while a file is there, what
  // the files channel receives is dropped.
  static std::string cut_path() {
    const char* v = std::getenv("TR_TEST_FILE_LINK_CUT");
    return v ? std::string(v) : std::string();
  }
  const std::string cut_;
};

}  // namespace

std::shared_ptr<session_files::SessionLinks> engine_session_links(
    std::function<std::shared_ptr<engine::Engine>()> engine) {
  return std::make_shared<EngineLinks>(std::move(engine));
}

}  // namespace tr::app
