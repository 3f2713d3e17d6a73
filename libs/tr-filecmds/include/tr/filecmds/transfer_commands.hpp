#pragma once
// Queueing transfers and controlling a peer's transfer queue from the user
// interface: fs_queue, fs_send_paths, fs_queue_state, fs_queue_control; the
// readers of their arguments; and the peer queues that run the jobs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/filecmds/files_state.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::filecmds {

// Options from the user interface. Absent or null: none (the job then takes
// lanes and chunk size from the settings). An object: the known keys in any
// order, missing ones at their defaults, other keys ignored. An array: by
// position in declared order, at most eight. The error is the reader's
// message ("invalid type: string \"x\", expected struct TransferOpts", ...).
base::Result<std::optional<files::TransferOpts>, std::string> read_transfer_opts(const base::Json& value);
// "upload" or "download", as a name or as {"name": null}.
base::Result<files::TransferDirection, std::string> read_transfer_direction(const base::Json& value);

// Leading and trailing "/" trimmed from both; joined with one "/" when both
// are non-empty.
std::string join_remote_path(std::string_view a, std::string_view b);

// Queues one job on the peer's queue: the new id, or "unknown peer {}". The
// FilesState lock is released before the queue lock is taken.
base::Result<std::string, std::string> enqueue_job(FilesState& state, const std::string& peer,
                                                   files::TransferDirection direction, std::string local,
                                                   std::string root, std::string path,
                                                   const std::optional<files::TransferOpts>& opts);

// The queues of connected peers: upload and download jobs on the peer's
// client, every change of the list sent as "files://queue" {peer, jobs,
// sessionId: the session of a peer reached over one, else null}.
std::shared_ptr<PeerQueues> make_transfer_peer_queues();

FilesResult fs_queue(FilesState& state, const std::vector<base::Json>& args);
FilesResult fs_send_paths(FilesState& state, const std::vector<base::Json>& args);
FilesResult fs_queue_state(FilesState& state, const std::vector<base::Json>& args);
FilesResult fs_queue_control(FilesState& state, const std::vector<base::Json>& args);

}  // namespace tr::filecmds
