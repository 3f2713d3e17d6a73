#pragma once
// A sync plan as it is stored between preview and run, how it is built from a
// peer's listing, and how a run executes it item by item, reporting
// "files://sync" progress.
//
// A run changes only what the preview saw: before an item it looks at both
// sides again, and each transfer tells its commit what the destination was
// (SeenTarget; the peer's commit for an upload), so that a save made there
// while the file is on its way is kept and the item reported as a conflict.
//
// Every local write of a run goes through a descriptor of the local folder:
// folders are made and files replaced beneath it with links refused on the
// way, so a remote listing can never make the run write outside the folder,
// even where a link inside the folder points out of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/files/client.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/stream.hpp"
#include "tr/files/sync_baseline.hpp"
#include "tr/files/sync_plan.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {

struct SyncOptions {
  std::uint64_t tolerance_ms = kSyncToleranceMs;
  TransferOpts transfer;
  std::uint32_t max_entries = kSyncMaxEntries;
  bool two_way = false;
  bool delete_extras = false;
};

// The run's transfer options from the two transfer settings.
SyncOptions make_sync_options(std::uint64_t default_lanes, std::uint64_t default_chunk_mb, bool two_way,
                              bool delete_extras);

struct StoredSyncPlan {
  std::string peer;
  std::filesystem::path local;
  std::string root;
  std::string remote_path;
  std::vector<SyncItem> items;
  std::vector<SyncNote> notes;  // what the plan leaves out, and why
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint32_t unchanged = 0;
  SyncMode mode = SyncMode::OneWay;
  bool truncated = false;
  SyncOptions options;
  // What the comparison saw, so that the run can record the pair's new
  // baseline; `pair_key` empty: no baseline is kept.
  SyncTree local_tree;
  SyncTree remote_tree;
  bool partial = false;
  std::string pair_key;
};

// The local walk, one remote listing and the comparison. A local folder that
// cannot be opened fails the plan ("cannot read {folder} on this computer:
// {why}"); a folder inside either side that cannot be read is left out with a
// note, and a listing on either side that is incomplete still gives a plan,
// but one without deletions.
ClientResult<StoredSyncPlan> build_sync_plan(FileClient& client, const std::filesystem::path& local,
                                             const std::string& root, const std::string& remote_path,
                                             const SyncOptions& options, const SyncBaseline* baseline);

// "cannot read {folder} on this computer: {why}".
std::string local_folder_unreadable_text(std::string_view folder, std::string_view why);

// {"planId","mode","root","remotePath","items","uploadBytes","downloadBytes","unchanged","truncated","notes"}
tr::base::Json sync_plan_json(std::string_view plan_id, const StoredSyncPlan& plan);

// Checks an item path and joins its parts onto the local folder:
// "refusing remote path {}: {}" or "refusing empty remote path {}".
tr::base::Result<std::filesystem::path, std::string> local_item_path(const std::filesystem::path& local,
                                                                     std::string_view item_path);

struct SyncSummary {
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> current;
  std::optional<TransferJob> current_job;
  bool finished = false;
  std::vector<std::string> errors;
};

inline constexpr std::uint64_t kSyncOverallChunk = 4 * 1024 * 1024;

// The run shown as one transfer.
TransferJob sync_overall_job(const SyncSummary& s);
tr::base::Json sync_summary_json(const SyncSummary& s);
// {"planId","progress","done"}
std::string sync_progress_json(std::string_view plan_id, const TransferJob* progress, const SyncSummary* done);

// The transfer jobs the run starts: (client, job id, local file, root, remote
// path, options, token, progress, what the preview saw at the destination)
// -> the job's final record or its error.
using SyncTransferFn = std::function<ClientResult<TransferJob>(
    const std::shared_ptr<FileClient>&, const std::string& id, const std::string& local, const std::string& root,
    const std::string& remote, const TransferOpts&, const std::shared_ptr<CancelToken>&, ProgressCallback,
    const SeenTarget& replaces)>;

// upload_job and download_job (transfer.hpp) in that shape.
SyncTransferFn sync_upload_job();
SyncTransferFn sync_download_job();

struct SyncRunEnv {
  std::shared_ptr<FileClient> client;
  std::shared_ptr<CancelToken> token;
  SyncTransferFn upload;
  SyncTransferFn download;
  std::function<void(const std::string& payload)> emit;  // one "files://sync" event
  std::function<void()> unregister;                      // takes the run out of the run table
  std::optional<BaselineStore> baselines;                // where the pair's new baseline goes
};

// The body of the run thread. Returns the summary it sent last.
SyncSummary run_sync_plan(const std::string& plan_id, const StoredSyncPlan& plan, SyncRunEnv& env);

// Starts the detached thread "tr-files-sync" with run_sync_plan; the error is
// the system's text when no thread can be made.
tr::base::Result<void, std::string> start_sync_run(std::string plan_id, StoredSyncPlan plan, SyncRunEnv env);

// The baseline key of a plan's pair of folders, or "" when the peer has no
// address to name it by (its baseline is then not kept, and a two-way plan
// deletes nothing).
std::string sync_pair_key_for(const FileClient& client, const std::string& root, const std::string& remote_path,
                              const std::filesystem::path& local);

}  // namespace tr::files
