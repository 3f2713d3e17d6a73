/*
 * Answers the page's commands on stored recordings: listing, deleting, exporting, opening,
 * searching and attaching summaries or indexes. run_library_command checks the arguments by
 * position and passes them to one function per command, which works on the store in LibraryEnv and
 * returns JSON or an error text. The environment also carries optional hooks for the policy, the
 * clock, the running recorder and the user's folders, with a default used where one is absent.
 * Recordings still being written get their figures from the recorder and are kept from deletion.
 * Folder lookup, path checks and quota cleanup sit beside the commands as functions of their own.
 */
#include "tr/record/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "tr/base/file.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/names.hpp"

namespace tr::record {
namespace {

using base::Err;
using base::Json;
namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// A text argument; anything else is the page's mistake, named as such.
base::Result<std::string, std::string> string_arg(const Json& v, std::string_view key, std::string_view command) {
  if (!v.is_string()) return Err{invalid(key, command, "invalid type: expected a string")};
  return v.get<std::string>();
}

// Loaded anew on each call, so a changed policy counts from the next command on. Without a policy
// source the default-constructed policy applies.
RecordingPolicy current_policy(const LibraryEnv& env) {
  return env.policy ? env.policy->load_policy() : RecordingPolicy{};
}

// The hook wins when it is set. Otherwise seconds and nanoseconds are joined into milliseconds: 5
// s and 250000000 ns give 5250.
std::uint64_t now(const LibraryEnv& env) {
  if (env.now_ms) return env.now_ms();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void emit_changed(const LibraryEnv& env) {
  if (env.emit_changed) env.emit_changed();
}

base::Result<fs::path, std::string> user_folder(const LibraryEnv& env, UserFolder kind) {
  if (env.user_folder) return env.user_folder(kind);
  return resolve_user_folder(kind, user_dirs_from_environment());
}

// Without a live source the list is empty, so each recording then counts as not running.
std::vector<std::string> running_ids(const LibraryEnv& env) {
  std::vector<std::string> ids;
  if (env.live)
    for (auto& f : env.live->live_figures()) ids.push_back(std::move(f.recording_id));
  return ids;
}

bool has_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A recording found not whole when it is read says so in the library from
// then on. One still being written is left alone: its metadata is the
// recorder's until it stops.
void note_not_whole(const LibraryEnv& env, const std::string& id) {
  if (has_id(running_ids(env), id)) return;
  auto meta = read_recording_meta(*env.store, id);
  // A recording already marked unfinished is left as it is, so reading it again neither rewrites
  // the metadata nor announces another change.
  if (!meta || !meta->finished) return;
  meta->finished = false;
  struct stat st {};
  // If the file cannot be examined, the byte count stored earlier stays.
  if (::stat((env.store->folder / (id + ".trrec")).c_str(), &st) == 0)
    meta->bytes = static_cast<std::uint64_t>(st.st_size);
  // The list shows how much of it can still be played.
  if (auto summary = read_recording_summary(*env.store, id)) meta->duration_ms = summary->duration_ms;
  // The change is announced only when the new metadata was really stored.
  if (write_recording_meta(*env.store, *meta)) emit_changed(env);
}

// The MP4 assembled in memory, and whether the recording is whole.
struct WholeMp4 {
  base::Bytes bytes;
  Mp4Streamed streamed;
};
// Collects the pieces of the stream in one buffer. Without at_most there is no size limit. An
// incomplete recording is still returned, but is marked as such in the library first.
base::Result<WholeMp4, RecordError> whole_mp4(const LibraryEnv& env, const std::string& id,
                                              std::optional<std::uint64_t> at_most) {
  WholeMp4 out;
  bool too_large = false;
  Mp4Stream into;
  // Gets the total size before the pieces, so a recording that is too large is refused before its
  // memory is reserved. A total equal to the limit is accepted.
  into.begin = [&](std::uint64_t total) {
    if (at_most && total > *at_most) {
      too_large = true;
      return false;
    }
    out.bytes.reserve(static_cast<std::size_t>(total));
    return true;
  };
  into.piece = [&](base::ByteView piece) {
    out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
    return true;
  };
  auto streamed = stream_recording_mp4(*env.store, id, into);
  // Tested before the stream's own result, so that a refusal for size is reported as that and not
  // as whatever error the stopped stream gives.
  if (too_large) return Err{RecordError::policy(std::string(kTooLargeToOpenWhole))};
  if (!streamed) return Err{std::move(streamed).error()};
  out.streamed = *streamed;
  if (!out.streamed.complete()) note_not_whole(env, id);
  return out;
}

// A recording as the library lists it: its metadata, and what its stored
// audit report proves ("audit", null without one), so that a report whose
// check fails is never shown as sealed.
Json listed_recording_json(const RecordingStore& store, const RecordingMeta& meta) {
  Json j = recording_meta_to_json(meta);
  std::optional<StoredAuditCheck> audit;
  // The check runs only when the metadata lists an audit among its attachments; otherwise the
  // field stays null.
  if (std::find(meta.ai.begin(), meta.ai.end(), "audit") != meta.ai.end()) audit = check_stored_audit(store, meta.id);
  j["audit"] = audit ? stored_audit_json(*audit) : Json(nullptr);
  return j;
}

// Goes through the serializer for whole indexes with a list of one, so the page gets a document in
// the same form as a stored one. If that text does not parse back to one element, the answer is
// null.
Json doc_json(const SearchDoc& doc) {
  auto parsed = base::parse_json(search_docs_json({doc}));
  return parsed && parsed->is_array() && parsed->size() == 1 ? (*parsed)[0] : Json();
}

// Starts from the stored metadata and lays the recorder's current figures over it for recordings
// that are running. Nothing is written back to the store.
base::Result<Json, std::string> record_list(const LibraryEnv& env) {
  auto list = list_recordings(*env.store);
  if (!list) return Err{list.error().message()};
  // A recording still being written is unfinished too, but not cut short:
  // "recording" tells it from one that was interrupted.
  std::vector<bool> running(list->size(), false);
  if (env.live) {
    const auto live = env.live->live_figures();
    for (std::size_t i = 0; i < list->size(); ++i) {
      RecordingMeta& meta = (*list)[i];
      // A stop noted in the metadata is kept; the recorder is asked only when none is stored.
      if (!meta.stopped) meta.stopped = env.live->stopped_by_itself(meta.id);
      for (const auto& f : live) {
        if (f.recording_id != meta.id) continue;
        meta.duration_ms = f.duration_ms;
        meta.bytes = f.bytes;
        meta.finished = false;
        // A container the recorder has only just made is its own, not damaged.
        meta.unreadable.reset();
        running[i] = true;
      }
    }
  }
  // The running flags go by position, so the list must keep its order between the loop above and
  // this one.
  Json out = Json::array();
  for (std::size_t i = 0; i < list->size(); ++i) {
    Json j = listed_recording_json(*env.store, (*list)[i]);
    j["recording"] = static_cast<bool>(running[i]);
    out.push_back(std::move(j));
  }
  return out;
}

// The count covers whatever list_recordings returns, which can include entries flagged as
// unreadable.
base::Result<Json, std::string> record_storage(const LibraryEnv& env) {
  auto used = storage_used_bytes(*env.store);
  if (!used) return Err{used.error().message()};
  const RecordingPolicy policy = current_policy(env);
  auto list = list_recordings(*env.store);
  if (!list) return Err{list.error().message()};
  Json out = Json::object();
  out["usedBytes"] = *used;
  out["quotaBytes"] = policy.quota_bytes;
  out["count"] = list->size();
  out["dir"] = path_text(env.store->folder);
  return out;
}

// The tests for a running recording and for protection must both come before the deletion, and the
// change is announced only after it succeeded.
base::Result<Json, std::string> record_delete(const LibraryEnv& env, const std::string& id) {
  if (has_id(running_ids(env), id)) return Err{std::string(kStillRunning)};
  // Lost or damaged metadata must not lift the protection of a compliance
  // recording: the container's Info record says whether it is mandatory.
  std::optional<RecordingMeta> meta;
  if (auto stored = read_recording_meta(*env.store, id)) {
    meta = std::move(*stored);
  } else if (auto rebuilt = recording_meta_from_container(*env.store, id)) {
    meta = std::move(*rebuilt);
  }
  if (meta && meta->mandatory) {
    // Policy and time are read once and used for both the decision and the day count, so the
    // message cannot contradict the refusal.
    const RecordingPolicy policy = current_policy(env);
    const std::uint64_t at = now(env);
    if (is_protected(*meta, policy, at)) {
      return Err{"Compliance recordings are kept for " + std::to_string(policy.mandatory_retention_days) +
                 " days; this one can be deleted in " + std::to_string(remaining_days(*meta, policy, at)) + " days."};
    }
  }
  if (auto r = delete_recording(*env.store, id); !r) return Err{r.error().message()};
  emit_changed(env);
  return Json();
}

base::Result<Json, std::string> record_meta(const LibraryEnv& env, const std::string& id) {
  auto meta = read_recording_meta(*env.store, id);
  if (!meta) return Err{meta.error().message()};
  return listed_recording_json(*env.store, *meta);
}

// There are two ways out. A given destination is checked and then replaced; without one, a name is
// made from device and start time and a free file name is used in the export folder.
base::Result<Json, std::string> record_export(const LibraryEnv& env, const std::string& id,
                                              const std::optional<std::string>& dest) {
  // A failure here is not reported yet, because a file chosen in the save dialog does not need the
  // videos folder.
  auto videos = user_folder(env, UserFolder::Videos);
  if (dest) {
    // The page names the file; accept it only where exports belong or where
    // the user chose it, so a page cannot overwrite an arbitrary user file.
    const fs::path target(*dest);
    const bool chosen = env.chosen_in_save_dialog && env.chosen_in_save_dialog(target);
    // A relative path is refused because it would depend on the working directory of the process.
    const bool inside = videos && target.is_absolute() && path_inside(target, *videos / kExportFolderName);
    if (!chosen && !inside) {
      return Err{"Recordings can only be exported into the folder " +
                 (videos ? path_text(*videos / kExportFolderName) : std::string(kExportFolderName)) +
                 " or to a file chosen in the save dialog."};
    }
    // The MP4 is complete in memory before the target is touched, so a recording that cannot be
    // read leaves an existing file there as it was.
    auto mp4 = whole_mp4(env, id, std::nullopt);
    if (!mp4) return Err{mp4.error().message()};
    // A file the person named is theirs to replace.
    if (auto w = write_file_replacing(target, mp4->bytes); !w) return Err{RecordError::io(w.error()).message()};
    return Json(path_text(target));
  }
  auto meta = read_recording_meta(*env.store, id);
  // Without its metadata the container names the file, or says what keeps
  // it from being read: that, not the missing metadata, is what is wrong.
  if (!meta) meta = recording_meta_from_container(*env.store, id);
  if (!meta) return Err{meta.error().message()};
  if (!videos) return Err{videos.error()};
  const fs::path folder = *videos / kExportFolderName;
  std::error_code ec;
  // A folder that already exists is not an error for this call.
  fs::create_directories(folder, ec);
  if (ec) return Err{ec.message()};
  auto mp4 = whole_mp4(env, id, std::nullopt);
  if (!mp4) return Err{mp4.error().message()};
  // A name the program makes: another export of that name is kept.
  auto made = write_file_next_free(
      folder, sanitize_export_name(meta->device_name) + " " + utc_stamp_text(meta->started_at) + ".mp4", mp4->bytes);
  if (!made) return Err{RecordError::io(made.error()).message()};
  return Json(path_text(*made));
}

base::Result<Json, std::string> record_save_screenshot(const LibraryEnv& env, const Json& session_id,
                                                       const std::string& device_name, const Json& png_list) {
  base::Bytes png;
  png.reserve(png_list.size());
  // The narrowing loses nothing, because run_library_command has already made sure that each
  // element is an unsigned number of at most 255.
  for (const Json& b : png_list) png.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  // Only the signature is compared; the picture itself is not decoded. The length test comes first
  // because std::equal reads eight bytes from the input.
  if (png.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()))
    return Err{std::string(kNotPng)};
  auto pictures = user_folder(env, UserFolder::Pictures);
  if (!pictures) return Err{pictures.error()};
  const fs::path folder = *pictures / kExportFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err{ec.message()};
  auto made =
      write_file_next_free(folder, sanitize_export_name(device_name) + " " + utc_stamp_text(now(env)) + ".png", png);
  if (!made) return Err{made.error()};
  // The marker is an extra: its result is dropped, since the picture is already saved and the
  // command should still return its path. The marker gets the bare file name, not the folder.
  if (session_id.is_string() && env.live) {
    (void)env.live->add_marker(session_id.get<std::string>(), MarkerKind::Screenshot, made->filename().string(),
                               std::nullopt);
  }
  return Json(path_text(*made));
}

// Needs both the markers from the summary and the stored metadata, and fails if either cannot be
// read.
base::Result<Json, std::string> record_ai_digest(const LibraryEnv& env, const std::string& id) {
  auto content = read_recording_summary(*env.store, id);
  if (!content) return Err{content.error().message()};
  auto meta = read_recording_meta(*env.store, id);
  if (!meta) return Err{meta.error().message()};
  Json out = Json::object();
  out["recordingId"] = id;
  out["durationMs"] = meta->duration_ms;
  out["codec"] = codec_name(meta->codec);
  write_marker_list(out, content->markers);
  out["attached"] = meta->ai;
  return out;
}

base::Result<Json, std::string> record_ai_summary(const LibraryEnv& env, const std::string& id) {
  auto summary = read_session_summary(*env.store, id);
  if (!summary) return Err{summary.error().message()};
  // The outer result tells of a failed read and the inner optional of a recording without a
  // summary, which is answered with null and not as an error.
  if (!*summary) return Json();
  auto parsed = base::parse_json(session_summary_json(**summary));
  if (!parsed) return Err{RecordError::json(parsed.error().text).message()};
  return *parsed;
}

bool finite_embeddings(const std::vector<SearchDoc>& docs) {
  for (const auto& d : docs) {
    // A document without an embedding is fine; only values that are present are tested.
    if (!d.embedding) continue;
    for (float x : *d.embedding)
      if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

// A variable that is not set leaves its field at the default, which resolve_user_folder judges.
UserDirsEnv user_dirs_from_environment() {
  UserDirsEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) env.config_home = config;
  return env;
}

// Reads the shell-like lines of the XDG user-dirs file. Lines that do not fit are skipped, and
// when a key occurs more than once the last usable entry wins. With home /home/u, the line
// XDG_VIDEOS_DIR="$HOME/Clips" gives /home/u/Clips.
std::optional<fs::path> user_dirs_entry(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // The equals sign must follow the key directly, so looking for XDG_VIDEOS_DIR does not match a
    // line for XDG_VIDEOS_DIR_OLD. Comment lines fail the prefix test.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The file's own quoting: a backslash keeps the next character.
    std::string unquoted;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash at the very end has nothing to keep and stays as an ordinary character.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unquoted.push_back(value[i]);
    }
    // Only $HOME at the start is expanded. Other relative values match none of the branches and
    // leave an earlier entry in force.
    if (unquoted == "$HOME" || unquoted == "$HOME/") {
      found = home;
    } else if (unquoted.starts_with("$HOME/")) {
      // The six characters cut off include the slash. If it stayed, the rest would be an absolute
      // path, and joining it would discard the home folder.
      found = home / unquoted.substr(6);
    } else if (unquoted.starts_with("/")) {
      found = fs::path(unquoted);
    }
  }
  return found;
}

// The folder is looked up in user-dirs.dirs first, and the plain English name under the home
// folder is the fallback when the file, the key or a usable value is absent. The folder is not
// created or tested here.
base::Result<fs::path, std::string> resolve_user_folder(UserFolder kind, const UserDirsEnv& env) {
  if (env.home.empty() || env.home.front() != '/') return Err{std::string("No home folder: HOME is not set.")};
  const fs::path home(env.home);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks.
  const fs::path config =
      !env.config_home.empty() && env.config_home.front() == '/' ? fs::path(env.config_home) : home / ".config";
  const char* key = kind == UserFolder::Videos     ? "XDG_VIDEOS_DIR"
                    : kind == UserFolder::Pictures ? "XDG_PICTURES_DIR"
                                                   : "XDG_DOCUMENTS_DIR";
  const char* fallback = kind == UserFolder::Videos     ? "Videos"
                         : kind == UserFolder::Pictures ? "Pictures"
                                                        : "Documents";
  if (auto text = base::read_file(config / "user-dirs.dirs")) {
    // A folder set to the home folder itself means "not set up".
    if (auto dir = user_dirs_entry(*text, key, home); dir && dir->lexically_normal() != home.lexically_normal())
      return *dir;
  }
  return home / fallback;
}

// Made for file names, so the time is written with dots and no colons. Milliseconds are cut off,
// not rounded: 86399999 gives "1970-01-01 23.59.59".
std::string utc_stamp_text(std::uint64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // The tm fields count years from 1900 and months from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string lower_text(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Looks for the query as a plain part of each document's text, ignoring case. An empty query
// matches every document. A recording that is unreadable or has no usable index is passed over, so
// it does not make the whole search fail.
base::Result<std::vector<SearchHit>, RecordError> search_recordings(const RecordingStore& store,
                                                                    std::string_view query) {
  const std::string q = lower_text(query);
  auto list = list_recordings(store);
  if (!list) return Err{std::move(list).error()};
  std::vector<SearchHit> hits;
  for (const auto& meta : *list) {
    if (meta.unreadable) continue;
    auto bytes = read_attachment(store, meta.id, kSearchIndexKind);
    if (!bytes || !*bytes) continue;
    auto json = parse_record_text(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
    if (!json) continue;
    auto docs = search_docs_from_json(*json);
    if (!docs) continue;
    for (auto& doc : *docs) {
      if (q.empty() || lower_text(doc.text).find(q) != std::string::npos) hits.push_back({meta.id, std::move(doc)});
    }
  }
  // Hits of different recordings are mixed by their start value. Those with equal values keep the
  // order in which the recordings were listed.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.doc.start_ms < b.doc.start_ms; });
  return hits;
}

// Deletes the oldest recordings first until the total fits the quota. With a quota of 100, 130 in
// use and two old recordings of 20 each, both go: 130, 110, 90. It may end above the quota when
// what remains has to be kept.
void enforce_recording_quota(const RecordingStore& store, const RecordingPolicy& policy, std::uint64_t now_ms,
                             const std::vector<std::string>& active_ids) {
  auto used = storage_used_bytes(store);
  if (!used || *used <= policy.quota_bytes) return;
  auto list = list_recordings(store);
  if (!list) return;
  std::stable_sort(list->begin(), list->end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.started_at < b.started_at; });
  std::uint64_t total = *used;
  for (const auto& meta : *list) {
    if (total <= policy.quota_bytes) break;
    // A recording being written is never the one to go, nor one that cannot
    // be read: whether it is a protected one cannot be told.
    if (meta.unreadable || has_id(active_ids, meta.id) || is_protected(meta, policy, now_ms)) continue;
    struct stat st {};
    // The size must be taken before the deletion, as the file is gone afterwards. If either step
    // fails the whole pass ends, so it does not move on to newer recordings.
    if (::stat((store.folder / (meta.id + ".trrec")).c_str(), &st) != 0) return;
    if (!delete_recording(store, meta.id)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The numbers are unsigned: without the lower bound of 0 a larger file would wrap the total to
    // a huge value and the loop would go on deleting.
    total = total > size ? total - size : 0;
  }
}

// Both sides are resolved first, so symbolic links and ".." in the target's parent cannot make an
// outside path look like an inside one. The folder must exist, or the answer is false; the target
// need not. Files in subfolders count as inside.
bool path_inside(const fs::path& target, const fs::path& folder) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = parent.begin();
  // Compared part by part and not as text, so /v/Exports2/a.mp4 is not taken to be inside
  // /v/Exports.
  for (; r != root.end(); ++r, ++p) {
    if (p == parent.end() || *p != *r) return false;
  }
  return true;
}

base::Result<void, std::string> write_file_replacing(const fs::path& target, base::ByteView bytes) {
  const fs::path name = target.filename();
  // A target without a real file name can only mean a folder, so it gets the system's text for
  // that.
  if (name.empty() || name == "." || name == "..") return Err{system_message(EISDIR)};
  // A fresh temporary (O_EXCL: never an existing file or link) renamed over
  // the target: a symbolic link there is replaced, never followed.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = base::write_file_atomic(target, text, 0644); !w) {
    return Err{system_message(w.error().err != 0 ? w.error().err : EIO)};
  }
  return base::ok_result;
}

// The returned path is the one really created, which can differ from the requested name when that
// was taken, so callers must report this path and not their own.
base::Result<fs::path, std::string> write_file_next_free(const fs::path& folder, std::string_view name,
                                                         base::ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto made = base::create_file_next_free(folder, name, text, 0644);
  if (!made) return Err{system_message(made.error().err != 0 ? made.error().err : EIO)};
  return std::move(*made);
}

// Must be kept in step with run_library_command: a name added here without a branch of its own
// there would end up being handled as record_open.
bool is_library_command(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames{
      "record_list",           "record_storage",    "record_delete",          "record_open",
      "record_meta",           "record_export",     "record_save_screenshot", "record_ai_digest",
      "record_ai_put_summary", "record_ai_summary", "record_ai_put_index",    "record_search"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Limited to kMaxWholeOpenBytes because the whole MP4 is held in memory. The caller gets bytes
// alone and is not told whether the recording was complete; record_open_streamed does tell.
base::Result<base::Bytes, std::string> record_open_bytes(LibraryEnv& env, std::string_view id) {
  if (!env.store) return Err{std::string(kNoRecordingStore)};
  auto mp4 = whole_mp4(env, std::string(id), kMaxWholeOpenBytes);
  if (!mp4) return Err{mp4.error().message()};
  return std::move(mp4->bytes);
}

// The MP4 goes straight to the caller's callbacks, so this path needs no size limit of its own,
// and the JSON answer holds only the figures about it.
base::Result<Json, std::string> record_open_streamed(LibraryEnv& env, std::string_view id, const Mp4Stream& out) {
  if (!env.store) return Err{std::string(kNoRecordingStore)};
  auto streamed = stream_recording_mp4(*env.store, id, out);
  if (!streamed) return Err{streamed.error().message()};
  if (!streamed->complete()) note_not_whole(env, std::string(id));
  Json j = Json::object();
  j["bytes"] = streamed->bytes;
  j["complete"] = streamed->complete();
  j["finished"] = streamed->finished;
  j["trailingBytes"] = streamed->trailing_bytes;
  return j;
}

// In the branches that take arguments these are checked before the store, so a wrong argument is
// reported even when no store is set up.
base::Result<Json, std::string> run_library_command(LibraryEnv& env, std::string_view name,
                                                    const std::vector<Json>& args) {
  static const Json kNull;
  // An argument left out reads as null, so a short list leads to the usual type error and not to
  // an access past its end. The null is static because a reference to it is returned.
  const auto arg = [&](std::size_t i) -> const Json& { return i < args.size() ? args[i] : kNull; };
  const auto no_store = [] { return Err{std::string(kNoRecordingStore)}; };

  if (name == "record_save_screenshot") {
    // Works without recording storage: only the marker needs a recording.
    if (!arg(0).is_null() && !arg(0).is_string())
      return Err{invalid("sessionId", name, "invalid type: expected a string")};
    auto device = string_arg(arg(1), "deviceName", name);
    if (!device) return Err{device.error()};
    const Json& png = arg(2);
    // Negative numbers, fractions and 256 are refused while 255 passes. record_save_screenshot
    // depends on this when it narrows the values to bytes.
    const bool bytes_ok = png.is_array() && std::all_of(png.begin(), png.end(), [](const Json& b) {
                            return b.is_number_unsigned() && b.get<std::uint64_t>() <= 0xff;
                          });
    if (!bytes_ok) return Err{invalid("png", name, "invalid type: expected a sequence of u8")};
    return record_save_screenshot(env, arg(0), *device, png);
  }
  if (name == "record_list") {
    if (!env.store) return no_store();
    return record_list(env);
  }
  if (name == "record_storage") {
    if (!env.store) return no_store();
    return record_storage(env);
  }
  if (name == "record_search") {
    auto query = string_arg(arg(0), "query", name);
    if (!query) return Err{query.error()};
    if (!env.store) return no_store();
    auto hits = search_recordings(*env.store, *query);
    if (!hits) return Err{hits.error().message()};
    Json out = Json::array();
    for (const auto& hit : *hits) out.push_back(Json::array({hit.recording_id, doc_json(hit.doc)}));
    return out;
  }
  if (name == "record_ai_put_summary") {
    auto id = string_arg(arg(0), "id", name);
    if (!id) return Err{id.error()};
    auto summary = session_summary_from_json(arg(1));
    if (!summary) return Err{invalid("summary", name, summary.error())};
    if (!env.store) return no_store();
    if (auto r = write_session_summary(*env.store, *id, *summary); !r) return Err{r.error().message()};
    // Storing a summary announces a change to the library, whereas storing a search index below
    // does not.
    emit_changed(env);
    return Json();
  }
  if (name == "record_ai_put_index") {
    auto id = string_arg(arg(0), "id", name);
    if (!id) return Err{id.error()};
    auto docs = search_docs_from_json(arg(1));
    if (!docs) return Err{invalid("docs", name, docs.error())};
    // A value beyond the 32-bit range would be stored as null, which no
    // reader accepts: the whole index would silently drop out of searches.
    if (!finite_embeddings(*docs)) return Err{invalid("docs", name, "embedding values must be finite 32-bit numbers")};
    if (!env.store) return no_store();
    const std::string text = search_docs_json(*docs);
    if (auto r = put_attachment(*env.store, *id, kSearchIndexKind, base::as_bytes(text)); !r)
      return Err{r.error().message()};
    return Json();
  }
  if (name == "record_export") {
    auto id = string_arg(arg(0), "id", name);
    if (!id) return Err{id.error()};
    std::optional<std::string> dest;
    // A missing or null destination selects the export under a generated name; any other value
    // must be a string.
    if (!arg(1).is_null()) {
      auto d = string_arg(arg(1), "dest", name);
      if (!d) return Err{d.error()};
      dest = *d;
    }
    if (!env.store) return no_store();
    return record_export(env, *id, dest);
  }
  // Reached only by names without a branch above. Each of the four commands named below returns,
  // so what remains after them is record_open.
  if (is_library_command(name)) {
    // The commands that take one id.
    auto id = string_arg(arg(0), "id", name);
    if (!id) return Err{id.error()};
    if (!env.store) return no_store();
    if (name == "record_delete") return record_delete(env, *id);
    if (name == "record_meta") return record_meta(env, *id);
    if (name == "record_ai_digest") return record_ai_digest(env, *id);
    if (name == "record_ai_summary") return record_ai_summary(env, *id);
    // record_open: the bridge answers in JSON, so the bytes go as a list of
    // numbers, the form the page's byte arguments already take.
    auto bytes = record_open_bytes(env, *id);
    if (!bytes) return Err{bytes.error()};
    return Json(*bytes);
  }
  return Err{"Command " + std::string(name) + " not found"};
}

}  // namespace tr::record
