// sync_plan, sync_run, sync_cancel.
#include "tr/filecmds/sync_commands.hpp"

#include <array>

#include "commands.hpp"
#include "tr/files/sync_baseline.hpp"
#include "tr/ipc/args.hpp"

namespace tr::filecmds {
namespace {

using base::Err;
using base::Json;

// The order matters: read_sync_request addresses fields by index (0 to 3 text, 4 the mode, 5 the
// boolean), and a request sent as an array uses the same positions.
constexpr std::array<std::string_view, 6> kRequestFields = {"peer",  "root", "remotePath",
                                                            "local", "mode", "deleteExtras"};
// Used for the error text alone; a new mode also needs its own comparison in read_sync_mode.
constexpr std::string_view kModeNames[] = {"oneWay", "twoWay"};

// Takes the mode as "twoWay" or as {"twoWay": null}. An object with more keys, or with a value
// other than null, is a type error.
base::Result<files::SyncMode, std::string> read_sync_mode(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return Err{ipc::invalid_type_message(v, "enum SyncMode")};
  }
  if (name == "oneWay") return files::SyncMode::OneWay;
  if (name == "twoWay") return files::SyncMode::TwoWay;
  return Err{ipc::unknown_variant_message(name, kModeNames)};
}

// Null when there is no state to work on, which each command turns into an error. The shared
// pointer keeps the state alive until the command is done.
std::shared_ptr<FilesState> state_of(const FilesCommandEnv& env) { return env.state ? env.state->get() : nullptr; }

// Baselines are kept in the folder that holds the settings file, so sync_plan and sync_run must
// both take it from here.
std::filesystem::path data_dir_of(const FilesState& state) { return state.settings_path.parent_path(); }

}  // namespace

// All six fields are required. An object may carry further keys, which are ignored, while an array
// must have exactly six elements.
base::Result<SyncRequest, std::string> read_sync_request(const Json& v) {
  // Points into `v` rather than copying, so it is of use only while `v` lives.
  std::array<const Json*, 6> f{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < f.size(); ++i) {
      auto it = v.find(std::string(kRequestFields[i]));
      if (it == v.end()) return Err{ipc::missing_field_message(kRequestFields[i])};
      f[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() != f.size())
      return Err{"invalid length " + std::to_string(v.size()) + ", expected struct SyncRequest with 6 elements"};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = &v[i];
  } else {
    return Err{ipc::invalid_type_message(v, "struct SyncRequest")};
  }
  SyncRequest r;
  // In the order of the first four names in kRequestFields.
  std::string* texts[] = {&r.peer, &r.root, &r.remote_path, &r.local};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!f[i]->is_string()) return Err{ipc::invalid_type_message(*f[i], "a string")};
    *texts[i] = f[i]->get<std::string>();
  }
  auto mode = read_sync_mode(*f[4]);
  if (!mode) return Err{mode.error()};
  r.mode = *mode;
  if (!f[5]->is_boolean()) return Err{ipc::invalid_type_message(*f[5], "a boolean")};
  r.delete_extras = f[5]->get<bool>();
  return r;
}

// Compares both sides and stores the result for sync_run under a new plan id. The lock is held
// only to read the settings and to store the plan, so other file commands need not wait while the
// plan is built with the peer.
FilesResult sync_plan(const FilesCommandEnv& env, const Args& args) {
  auto state = state_of(env);
  if (!state) return Err{ipc::state_missing_text("state", "sync_plan")};
  auto req = read_sync_request(args.at(0));
  if (!req) return Err{ipc::invalid_args_text("req", "sync_plan", req.error())};
  auto client = find_peer(*state, req->peer);
  if (!client) return Err{client.error()};
  const bool two_way = req->mode == files::SyncMode::TwoWay;
  files::SyncOptions options;
  {
    std::lock_guard lock(state->mu);
    options = files::make_sync_options(state->settings.default_lanes, state->settings.default_chunk_mb, two_way,
                                       req->delete_extras);
  }

  // The pair's last-sync baseline: what two-way deletions and near-equal
  // times are decided by. One that cannot be read counts as none, which
  // plans no deletion.
  const std::string key = files::sync_pair_key_for(**client, req->root, req->remote_path, req->local);
  std::optional<files::SyncBaseline> baseline;
  // One-way runs load no baseline, and an empty key means the pair has none to look for.
  if (two_way && !key.empty()) {
    if (auto b = files::BaselineStore(data_dir_of(*state)).load(key); b.ok()) baseline = std::move(*b);
  }

  auto built = files::build_sync_plan(**client, req->local, req->root, req->remote_path, options,
                                      baseline ? &*baseline : nullptr);
  if (!built) return Err{built.error().message()};
  auto plan = std::make_shared<StoredSyncPlan>();
  // Fills the base part with what was built; the peer and pair key that follow are what sync_run
  // needs to find the client and the baseline again.
  static_cast<files::StoredSyncPlan&>(*plan) = std::move(*built);
  plan->peer = req->peer;
  plan->pair_key = key;

  std::string id;
  {
    std::lock_guard lock(state->mu);
    id = state->take_id("plan");
    state->plans[id] = plan;
  }
  return files::sync_plan_json(id, *plan);
}

// A plan runs once: it is taken out of state.plans here, so a second call with the same id is told
// the preview has expired. The run itself works on its own shared pointers to plan, client and
// token.
FilesResult sync_run(const FilesCommandEnv& env, const Args& args) {
  auto state = state_of(env);
  if (!state) return Err{ipc::state_missing_text("state", "sync_run")};
  const std::string plan_id = text_arg(args, 0);
  std::shared_ptr<StoredSyncPlan> plan;
  std::shared_ptr<files::FileClient> client;
  auto token = std::make_shared<files::CancelToken>();
  {
    std::lock_guard lock(state->mu);
    auto it = state->plans.find(plan_id);
    if (it == state->plans.end()) return Err{std::string(kPreviewExpiredText)};
    plan = std::move(it->second);
    state->plans.erase(it);
    auto peer = state->peers.find(plan->peer);
    if (peer == state->peers.end()) return Err{std::string(kPeerDisconnectedText)};
    client = peer->second.client;
    // Entered before the run starts, so that sync_cancel can reach it from its first moment and a
    // quick run finds its entry to remove.
    state->runs[plan_id] = token;
  }

  files::SyncRunEnv run;
  run.client = client;
  run.token = token;
  run.upload = files::sync_upload_job();
  run.download = files::sync_download_job();
  std::shared_ptr<ipc::EventSink> events = state->app;
  run.emit = [events](const std::string& payload) {
    if (events) (void)events->emit(kSyncEvent, payload);  // a window that is gone misses the event
  };
  // The run holds the state weakly and so does not keep it alive; once the state is gone there is
  // no entry left to remove.
  std::weak_ptr<FilesState> weak = state;
  run.unregister = [weak, plan_id, token] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    // A later run under the same id keeps its own entry.
    if (auto it = s->runs.find(plan_id); it != s->runs.end() && it->second == token) s->runs.erase(it);
  };
  // Without a pair key there is nothing to file a baseline under, so the run gets no store.
  if (!plan->pair_key.empty()) run.baselines.emplace(data_dir_of(*state));

  auto started = files::start_sync_run(plan_id, *plan, std::move(run));
  if (!started) {
    // A run that did not start has its entry removed here, under the same token check as in
    // unregister.
    std::lock_guard lock(state->mu);
    if (auto it = state->runs.find(plan_id); it != state->runs.end() && it->second == token) state->runs.erase(it);
    return Err{started.error()};
  }
  return Json(nullptr);
}

// Answers false when no run has this id, for instance because it has finished. The entry stays in
// state.runs until the run's own unregister removes it, so a second cancel in the meantime also
// answers true.
FilesResult sync_cancel(const FilesCommandEnv& env, const Args& args) {
  auto state = state_of(env);
  if (!state) return Err{ipc::state_missing_text("state", "sync_cancel")};
  std::lock_guard lock(state->mu);
  auto it = state->runs.find(text_arg(args, 0));
  if (it == state->runs.end()) return Json(false);
  it->second->cancel();
  return Json(true);
}

}  // namespace tr::filecmds
