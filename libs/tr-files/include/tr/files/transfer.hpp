#pragma once
// Transfer jobs: one file between this computer and a remote file service,
// cut into fixed-size chunks that move over parallel lanes (each a thread
// with its own connection), identified by BLAKE3 hashes so that chunks the
// other side already holds never travel, surviving dropped connections by
// reconnecting, verified at the end, and reported through a TransferJob.
//
// A job runs on its caller's thread; the queue and the folder sync give it
// one of its own. Cancelling the token aborts every stream the job and its
// lanes opened; a pause stops the lanes after their current chunk.

#include <memory>
#include <string>

#include "tr/files/client.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/queue.hpp"
#include "tr/files/stream.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {

// Both jobs take, in `replaces`, what the destination must still be when the
// file is put in place (partial_file.hpp): when it is not, the destination
// is kept, the received copy dropped, and the job's record ends failed with
// that conflict (kRemoteChangedInTransfer from the peer for an upload,
// kLocalChangedInTransfer for a download).
// Absent: whatever is there is replaced. A peer too old to check ignores it.
inline constexpr std::string_view kLocalChangedInTransfer =
    "conflict: the copy here changed while this file was on its way; it was kept and the download dropped";

// Sends a local file into a shared folder of the peer. The record's path is
// the final remote path the server chose.
ClientResult<TransferJob> upload_job(const std::shared_ptr<FileClient>& client, const std::string& id,
                                     const std::string& local, const std::string& root, const std::string& path,
                                     const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                     const ProgressCallback& progress,
                                     const std::optional<SeenTarget>& replaces = std::nullopt);

// Fetches a file of the peer's shared folder to a local path, assembled in a
// partial file beside it.
ClientResult<TransferJob> download_job(const std::shared_ptr<FileClient>& client, const std::string& id,
                                       const std::string& root, const std::string& path, const std::string& local,
                                       const TransferOpts& opts, const std::shared_ptr<CancelToken>& token,
                                       const ProgressCallback& progress,
                                       const std::optional<SeenTarget>& replaces = std::nullopt);

// A free name in the same folder: "report (3).pdf", ".profile (1)"; the path
// itself when 99,999 candidates all exist.
std::string unique_destination(const std::string& path);

// What holds a job's destination now, for a job that is to replace it: the
// local file of a download, or the peer's file of an upload (asked for once).
// The answer Replace was given to is about that look, so the job replaces
// only what it saw (JobSpec::replaces); a file saved there since is kept and
// the job ends failed as a conflict. None where it cannot be told (the job
// then looks as it begins).
std::optional<SeenTarget> destination_now(FileClient& client, TransferDirection direction, const std::string& local,
                                          const std::string& root, const std::string& path);
// The same for an entry of a listing of the destination's folder (none: the
// name is free there).
std::optional<SeenTarget> seen_target_of(const std::optional<FileEntry>& entry);

// The runner a peer's TransferQueue uses: upload_job or download_job on the
// peer's client.
JobRunner client_job_runner(std::shared_ptr<FileClient> client);
// A peer queue's runner and discard, which share what paused or failed
// uploads left on the peer. The discard, for a paused or failed job that is
// cancelled, removes a download's local partial file and its log, or aborts
// an upload on the peer ("putAbort", from a thread "tr-files-abort", so the
// cancel never waits on the network), which removes its partial file there.
struct ClientJobs {
  JobRunner runner;
  JobDiscard discard;
};
ClientJobs client_jobs(std::shared_ptr<FileClient> client);

}  // namespace tr::files
