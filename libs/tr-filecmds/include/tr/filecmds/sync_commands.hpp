#pragma once
// The folder sync commands: sync_plan previews and stores a plan, sync_run
// takes it out and runs it on its own thread ("files://sync" events),
// sync_cancel tells a running one to stop. The comparison and the run
// themselves are tr::files' (sync_plan.hpp, sync_run.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/files/sync_run.hpp"

namespace tr::filecmds {

// What FilesState keeps per previewed plan id.
struct StoredSyncPlan : files::StoredSyncPlan {};

inline constexpr std::string_view kPreviewExpiredText = "this preview expired; preview again";
inline constexpr std::string_view kPeerDisconnectedText = "the peer disconnected";
inline constexpr std::string_view kSyncEvent = "files://sync";

struct SyncRequest {
  std::string peer;
  std::string root;
  std::string remote_path;
  std::string local;
  files::SyncMode mode = files::SyncMode::OneWay;
  bool delete_extras = false;
};

// The object form (all six keys; others ignored) or the positional form (an
// array of the six values in order). The error is the reader's message.
base::Result<SyncRequest, std::string> read_sync_request(const base::Json& value);

FilesResult sync_plan(const FilesCommandEnv& env, const std::vector<base::Json>& args);
FilesResult sync_run(const FilesCommandEnv& env, const std::vector<base::Json>& args);
FilesResult sync_cancel(const FilesCommandEnv& env, const std::vector<base::Json>& args);

}  // namespace tr::filecmds
