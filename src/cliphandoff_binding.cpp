#include "cliphandoff_binding.hpp"

#include "tr/cliphandoff/commands.hpp"
#include "tr/link/media_link.hpp"

namespace tr::app {

namespace {

class EngineLinks final : public cliphandoff::SessionLinks {
 public:
  explicit EngineLinks(std::function<std::shared_ptr<engine::Engine>()> engine) : engine_(std::move(engine)) {}

  base::Result<std::optional<cliphandoff::SessionLinkEnds>, std::string> find(const std::string& session_id) override {
    using Ends = std::optional<cliphandoff::SessionLinkEnds>;
    auto engine = engine_ ? engine_() : nullptr;
    if (!engine) return base::Err{std::string("no engine")};
    auto sessions = engine->find_session(session_id);
    if (!sessions) return Ends{};
    link::LinkHandle media;
    bool initiator = false;
    {
      std::lock_guard lock(sessions->mutex);
      auto it = sessions->map.find(session_id);
      if (it == sessions->map.end() || !it->second.link) return Ends{};
      media = link::clone_media_link(it->second.link);
      initiator = it->second.viewer;
    }
    auto lane = link::link_lane(*media, link::Lane::File);
    cliphandoff::SessionLinkEnds ends;
    ends.sink = link::make_lane_sink(link::clone_link_channels(lane));
    ends.receive = [lane = std::move(lane)](std::vector<base::Bytes>& out, std::size_t max,
                                            std::chrono::milliseconds wait) mutable {
      return lane.inbound.pop_batch_wait(out, max, wait);
    };
    ends.initiator = initiator;
    return Ends(std::move(ends));
  }

 private:
  std::function<std::shared_ptr<engine::Engine>()> engine_;
};

}  // namespace

std::shared_ptr<cliphandoff::SessionLinks> engine_session_links(
    std::function<std::shared_ptr<engine::Engine>()> engine) {
  return std::make_shared<EngineLinks>(std::move(engine));
}

std::shared_ptr<ipc::CliphandoffHooks> make_cliphandoff_hooks(std::shared_ptr<cliphandoff::CliphandoffState> state,
                                                              std::shared_ptr<HandoffEngineSlot> engine,
                                                              std::shared_ptr<ipc::EventSink> sink) {
  cliphandoff::AttachEnv env;
  env.state = std::move(state);
  env.links = engine_session_links([engine = std::move(engine)] { return engine->get(); });
  env.offer_callback = [sink = std::move(sink)](const std::string& session_id) {
    return cliphandoff::emit_clipboard_files(
        [sink](std::string_view event, const std::string& payload) { (void)sink->emit(event, payload); }, session_id);
  };
  return std::make_shared<CliphandoffSessionHooks>(std::move(env));
}

void ClipboardCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<base::Json> args,
                               ipc::InvokeDone done) {
  auto r = cliphandoff::run_clipboard_command(*state_, *clipboard_, command.name, args);
  if (r) {
    done(ipc::InvokeResult{true, base::dump_json(*r)});
  } else {
    done(ipc::InvokeResult{false, std::move(r.error())});
  }
}

}  // namespace tr::app
