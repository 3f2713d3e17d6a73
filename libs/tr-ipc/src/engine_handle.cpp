/*
 * Builds the engine and the video state as one pair, the video state pointing at that same engine.
 * Startup opens the store first, then tries the rendezvous worker, and hands both results to the
 * engine. A store that cannot be opened yields the unavailable engine, with a video state that has
 * no engine set.
 */
#include "tr/ipc/engine_handle.hpp"

#include "tr/base/log.hpp"
#include "tr/engine/remote.hpp"

namespace tr::ipc {

EngineHandles engine_handles(std::shared_ptr<Engine> engine) {
  auto video = std::make_shared<VideoState>();
  video->engine = engine;
  return EngineHandles{std::move(engine), std::move(video)};
}

EngineHandles fallback_engine_handles() {
  return EngineHandles{std::make_shared<UnavailableEngine>(), std::make_shared<VideoState>()};
}

EngineHandles start_engine(const std::filesystem::path& data_dir, std::shared_ptr<EngineEvents> events,
                           bool screen_source) {
  auto opened = engine::open_store(data_dir);
  if (!opened) {
    base::diag("engine failed to start, UI calls will error: " + opened.error().text);
    return fallback_engine_handles();
  }
  if (opened->unsaved)
    base::diag("the engine runs on the store it read; saving it failed and is tried again at the next change: " +
               opened->unsaved->text);
  auto& store = opened->store;
  const std::string device_name = store.data.device_name;
  std::optional<std::string> remote_unavailable;
  std::shared_ptr<engine::HostingState> hosting;
  // A failure here does not end startup: hosting stays null and the error text goes into the
  // engine as the reason remote use is unavailable.
  auto worker = engine::start_rdv_worker(data_dir, device_name);
  if (worker) {
    hosting = engine::make_hosting_state(std::move(*worker), events);
  } else {
    remote_unavailable = std::move(worker).error();
  }
  auto running = std::make_shared<Engine>(std::move(remote_unavailable), std::move(events), std::move(store),
                                          std::move(hosting), screen_source);
  return engine_handles(std::move(running));
}

}  // namespace tr::ipc
