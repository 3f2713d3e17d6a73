#pragma once
// An engine in the test's own process, made as the program makes it (its
// store, its rendezvous worker, its hosting state) with nobody listening to
// its events; and where the headless engine node, its usual peer, is built.
// For test programs that link tr-engine.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tr/engine/remote.hpp"

namespace tr::testsupport {

inline std::string engine_node_path() {
  return std::string(TR_BINARY_DIR) + "/tests/support/tr-engine-node/tr-engine-node";
}

class QuietEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent&) override {}
  void session_stats(const session::SessionStatsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
};

// The engine, or why it could not be made.
struct LocalEngine {
  std::shared_ptr<engine::Engine> engine;
  std::string error;
};

// Points TR_RDV at `rdv_url` first: the worker reads it.
inline LocalEngine make_local_engine(const std::filesystem::path& dir, const std::string& rdv_url) {
  LocalEngine v;
  ::setenv("TR_RDV", rdv_url.c_str(), 1);
  auto store = engine::load_store(dir);
  if (!store) {
    v.error = store.error().text;
    return v;
  }
  auto worker = engine::start_rdv_worker(dir, store->data.device_name);
  if (!worker) {
    v.error = worker.error();
    return v;
  }
  auto events = std::make_shared<QuietEvents>();
  auto hosting = engine::make_hosting_state(*worker, events);
  v.engine = std::make_shared<engine::Engine>(std::nullopt, events, std::move(*store), hosting, false);
  return v;
}

}  // namespace tr::testsupport
