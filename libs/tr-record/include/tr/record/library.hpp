#pragma once
// The recording library as the page sees it: list (with the live figures of
// running recordings), storage, delete under the compliance rules, play,
// metadata, export to an ordinary MP4 file, screenshots with a timeline
// marker, and the AI material the page stores beside recordings (digest,
// summary, search index) with a plain case-insensitive search over it.
//
// The live recorder is not part of the library: it reaches it through
// LiveRecordings, which it implements over its recordings map.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/audit.hpp"
#include "tr/record/policy.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

// One recording being written, as its writer counts it.
struct LiveFigures {
  std::string recording_id;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  bool operator==(const LiveFigures&) const = default;
};

// What the library needs of the live recorder. Each call takes the
// recordings lock for its own length only; no file work of the library
// happens under it.
class LiveRecordings {
 public:
  virtual ~LiveRecordings() = default;
  // Every running recording.
  virtual std::vector<LiveFigures> live_figures() = 0;
  // Appends a marker, timed by the recorder, to the session's running
  // recording; false when the session is not being recorded or the marker
  // could not be written.
  virtual bool add_marker(std::string_view session_id, MarkerKind kind, std::string label,
                          std::optional<base::Json> detail) = 0;
  // Why a recording of this run stopped by itself, for one whose metadata
  // could not say so (the disk that stopped it may have had no room for it).
  virtual std::optional<std::string> stopped_by_itself(std::string_view recording_id) {
    (void)recording_id;
    return std::nullopt;
  }
};

// The user's folders that exports go to.
enum class UserFolder : std::uint8_t { Videos, Pictures, Documents };

struct UserDirsEnv {
  std::string home;         // $HOME
  std::string config_home;  // $XDG_CONFIG_HOME (empty: ~/.config)
};
UserDirsEnv user_dirs_from_environment();
// The folder as xdg-user-dirs names it in user-dirs.dirs (XDG_VIDEOS_DIR,
// XDG_PICTURES_DIR, XDG_DOCUMENTS_DIR: "$HOME/…" or an absolute path), else
// ~/Videos, ~/Pictures or ~/Documents. Fails without a home folder.
base::Result<std::filesystem::path, std::string> resolve_user_folder(UserFolder kind, const UserDirsEnv& env);
// The value of `key` in the text of a user-dirs.dirs file; nothing when the
// key is absent or its value is neither "$HOME/…" nor absolute.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

inline constexpr std::string_view kExportFolderName = "Tovak Remote";
inline constexpr std::string_view kStillRunning = "This recording is still running. Stop it first.";
inline constexpr std::string_view kNotPng = "Not a PNG image.";

struct LibraryEnv {
  std::shared_ptr<const RecordingStore> store;  // null: recording storage did not open
  std::shared_ptr<PolicyFile> policy;           // null: the default policy
  std::shared_ptr<LiveRecordings> live;         // null: nothing is being recorded
  std::function<std::uint64_t()> now_ms;        // wall clock, ms since the epoch
  std::function<void()> emit_changed;           // "recording://changed"
  std::function<base::Result<std::filesystem::path, std::string>(UserFolder)> user_folder;
  // True for a file the user chose in the shell's save dialog; an export
  // dest outside the export folder is accepted only then.
  std::function<bool(const std::filesystem::path&)> chosen_in_save_dialog;
};

// "YYYY-MM-DD HH.MM.SS" in UTC.
std::string utc_stamp_text(std::uint64_t ms);
// The Unicode lower-case mapping of the whole text (invalid UTF-8 repaired).
std::string lower_text(std::string_view text);

// Hits of `query` over the stored search indexes, in the order the page
// gets them: [recordingId, doc] pairs sorted stably by startMs.
struct SearchHit {
  std::string recording_id;
  SearchDoc doc;
  bool operator==(const SearchHit&) const = default;
};
base::Result<std::vector<SearchHit>, RecordError> search_recordings(const RecordingStore& store,
                                                                    std::string_view query);

// The quota pass after a recording is finished: deletes the oldest
// recordings that are neither protected compliance recordings nor being
// written until the container files fit the quota. Errors end the pass.
void enforce_recording_quota(const RecordingStore& store, const RecordingPolicy& policy, std::uint64_t now_ms,
                             const std::vector<std::string>& active_ids);

// Writes `bytes` as the file `target` through a temporary in the same
// folder and a rename; the temporary is opened with O_NOFOLLOW and O_EXCL,
// so a symbolic link at either name is never followed. The error is the
// system's message.
base::Result<void, std::string> write_file_replacing(const std::filesystem::path& target, base::ByteView bytes);
// Writes `bytes` as a new file in `folder` named `name`, or the first free
// numbered form of it when that name is taken (base::numbered_name): a file
// the program names never replaces another. The path written; the error is
// the system's message.
base::Result<std::filesystem::path, std::string> write_file_next_free(const std::filesystem::path& folder,
                                                                      std::string_view name, base::ByteView bytes);
// True when `target` names a file directly or deeper inside `folder` once
// both are resolved (symbolic links of existing parts followed).
bool path_inside(const std::filesystem::path& target, const std::filesystem::path& folder);

// The library's commands (record_list, record_storage, record_delete,
// record_open, record_meta, record_export, record_save_screenshot,
// record_ai_digest, record_ai_put_summary, record_ai_summary,
// record_ai_put_index, record_search); `args` in table order.
bool is_library_command(std::string_view name);
base::Result<base::Json, std::string> run_library_command(LibraryEnv& env, std::string_view name,
                                                          const std::vector<base::Json>& args);
// record_open's answer without a channel: the playable MP4 bytes, for an
// MP4 of at most kMaxWholeOpenBytes; a larger one is refused with
// kTooLargeToOpenWhole. As a JSON list each byte takes about 4 bytes of text
// and 16 as a value in memory, so the bound keeps that answer within a few
// tens of MiB, as the channel's is; the channel has no bound on the size.
inline constexpr std::uint64_t kMaxWholeOpenBytes = 1ull << 20;
inline constexpr std::string_view kTooLargeToOpenWhole =
    "This recording is too large to open in one piece; it plays from the recordings library, where it is streamed.";
base::Result<base::Bytes, std::string> record_open_bytes(LibraryEnv& env, std::string_view id);
// record_open with a channel: the MP4 goes to `out` as it is decrypted. The
// answer: {"bytes": the MP4's size, "complete": whether the recording is
// whole, "finished": whether its End record was read, "trailingBytes": the
// bytes after its last complete record}. A recording found not whole that
// its library entry still gives as finished is marked unfinished there
// ("recording://changed" follows), unless it is still being written.
base::Result<base::Json, std::string> record_open_streamed(LibraryEnv& env, std::string_view id, const Mp4Stream& out);

}  // namespace tr::record
