#pragma once
// Folder comparison: a walk of this computer's folder and one remote listing
// go in, an ordered list of actions comes out. Nothing here touches either
// side; the run executes the list later.
//
// Deletions are the dangerous part, so they obey three rules on top of the
// plain comparison:
//   - a listing that may be incomplete (the remote one cut short, or a local
//     folder that could only partly be read) never yields a deletion;
//   - in two-way mode a file missing on the remote is deleted here only when
//     the last finished sync saw it on both sides (the baseline) and it has
//     not changed here since; every other local-only file is new and goes up;
//   - a copy that may hold the only version of someone's edit is never
//     overwritten on a guess: two differing files whose times lie within the
//     tolerance are decided by the baseline, or left alone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/files/beneath.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

// Two modification times closer than this count as the same.
inline constexpr std::uint64_t kSyncToleranceMs = 2000;
// The most entries one remote listing may bring.
inline constexpr std::uint32_t kSyncMaxEntries = 200000;

struct SyncEntry {
  std::uint64_t size = 0;  // 0 for folders
  std::int64_t mtime_ms = 0;
  bool folder = false;
  // A file's file_identity() where its side gives one (this computer always;
  // a peer from its listing), so that a file rewritten with its old size and
  // time put back no longer counts as the one seen. Never compared between
  // the two sides.
  std::optional<std::string> identity;
  bool operator==(const SyncEntry&) const = default;
};

// Whether `now` is still the entry `seen` describes: kind, size and time, and
// the identity when `seen` has one.
bool still_as_seen(const SyncEntry& seen, const SyncEntry& now);

// Relative path ("/"-joined names) to entry, ordered by the path's bytes.
using SyncTree = std::map<std::string, SyncEntry>;

enum class SyncMode { OneWay, TwoWay };
std::string_view wire_name(SyncMode m);

// The numbers are part of the contract with the page (and of the order).
enum class SyncAction { Upload = 0, Download = 1, MkdirLocal = 2, MkdirRemote = 3, DeleteLocal = 4, DeleteRemote = 5 };
std::string_view wire_name(SyncAction a);

namespace sync_reason {
inline constexpr std::string_view kNotOnRemote = "not on the remote";
inline constexpr std::string_view kFolderMissingRemote = "folder missing on the remote";
inline constexpr std::string_view kDiffers = "differs from the remote copy";
inline constexpr std::string_view kLocalNewer = "local copy is newer";
inline constexpr std::string_view kRemoteNewer = "remote copy is newer";
inline constexpr std::string_view kNotHere = "not on this computer";
inline constexpr std::string_view kFolderMissingHere = "folder missing here";
inline constexpr std::string_view kNotInLocal = "not in the local folder";
inline constexpr std::string_view kDeletedOnRemote = "deleted on the remote";
// Why a path is left out of the plan (a note, not an item).
inline constexpr std::string_view kUnreadableHere = "cannot be read on this computer; nothing in it is compared";
inline constexpr std::string_view kUnreadableRemote = "cannot be read on the remote; nothing in it is compared";
inline constexpr std::string_view kFileHereFolderRemote = "a file here and a folder on the remote; left as they are";
inline constexpr std::string_view kFolderHereFileRemote = "a folder here and a file on the remote; left as they are";
}  // namespace sync_reason

struct SyncItem {
  SyncAction action = SyncAction::Upload;
  std::string path;
  std::uint64_t bytes = 0;
  std::string reason;
  bool operator==(const SyncItem&) const = default;
};

// A path the comparison could not plan for, and why (sync_reason): a folder
// one side could not read, or a file on one side where the other has a
// folder. Nothing at or below it is planned.
struct SyncNote {
  std::string path;
  std::string reason;
  bool operator==(const SyncNote&) const = default;
};

// What the last finished sync of one pair of folders left on both sides, per
// file: the local and the remote size and time as they were then.
struct BaselineEntry {
  std::uint64_t local_size = 0;
  std::int64_t local_mtime_ms = 0;
  std::uint64_t remote_size = 0;
  std::int64_t remote_mtime_ms = 0;
  bool operator==(const BaselineEntry&) const = default;
};
using SyncBaseline = std::map<std::string, BaselineEntry>;

struct CompareRules {
  bool two_way = false;
  bool delete_extras = false;
  std::uint64_t tolerance_ms = kSyncToleranceMs;
};

struct CompareInput {
  const SyncTree& local;
  bool local_partial = false;  // some local folder could only partly be read
  const SyncTree& remote;
  bool remote_partial = false;             // the remote listing was cut short
  const SyncBaseline* baseline = nullptr;  // none: no earlier sync of this pair is known
  // Folders (relative paths) whose content one side could not read.
  std::vector<std::string> local_unreadable = {};
  std::vector<std::string> remote_unreadable = {};
};

struct PlanBody {
  std::vector<SyncItem> items;  // in sync_item_order
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint32_t unchanged = 0;
  std::vector<SyncNote> notes;  // by path
};

PlanBody compare_trees(const CompareInput& in, const CompareRules& rules);

// Stable sort by (folder items, transfers, deletions), then the number of
// path segments, then the path's bytes: a folder comes before what it holds,
// and deletions come last.
void sync_item_order(std::vector<SyncItem>& items);

// The walk of this computer's folder. Symbolic links, partial files and
// entries that are neither files nor folders are left out.
struct LocalWalk {
  SyncTree entries;
  bool partial = false;  // a folder's listing broke off, or an entry could not be inspected
  // Folders inside it that could not be opened, or not wholly read.
  std::vector<std::string> unreadable;
};
// Fails when the folder itself cannot be opened.
FsResult<LocalWalk> walk_local_folder(const std::filesystem::path& folder);

// The remote listing's files and folders below `remote_path`, keyed by their
// path relative to it; entries whose remainder is not a clean relative path
// are dropped.
SyncTree remote_tree_entries(const std::vector<FileEntry>& entries, std::string_view remote_path);
// The same for the paths of the folders the listing could not read.
std::vector<std::string> remote_tree_folders(const std::vector<std::string>& paths, std::string_view remote_path);

// The remote path of an item: the item path itself below the root, else
// "{remote_path}/{item path}".
std::string sync_remote_item_path(std::string_view remote_path, std::string_view item_path);

// {"action","path","bytes","reason"} in that order.
tr::base::Json sync_item_json(const SyncItem& item);
// {"path","reason"}.
tr::base::Json sync_note_json(const SyncNote& note);

// The pair's state after a run: which files both sides hold now. `old`
// entries are kept for paths the run could not settle (an item that failed or
// never ran) and, when a listing was partial, for paths it did not show.
struct RunOutcome {
  std::string path;
  SyncAction action = SyncAction::Upload;
  bool attempted = false;
  bool succeeded = false;
  SyncEntry local_after;  // for a successful transfer: the local file as it is now
};
SyncBaseline next_baseline(const SyncBaseline& old, const SyncTree& local, const SyncTree& remote, bool partial,
                           std::uint64_t tolerance_ms, const std::vector<RunOutcome>& outcomes);

}  // namespace tr::files
