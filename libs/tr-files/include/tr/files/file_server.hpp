#pragma once
// The server side of the file service: the shared state of one running
// service, the per-connection loop (handshake, then one reply per request)
// and the dispatch of every request.
//
// Lock order: the upload table before the reservation table; a commit slot
// may stay locked while its request takes those two one after the other.
// Chunk data is written outside every table lock, through the PartFile's own
// mutex, so several connections feed one upload in parallel.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/blake3.hpp"
#include "tr/base/bytes.hpp"
#include "tr/files/byte_stream.hpp"
#include "tr/files/messages.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/path_safety.hpp"
#include "tr/files/unique_fd.hpp"

namespace tr::files {

// One shared folder: `dir` is its canonical path; `cached_dir` the canonical
// path as resolved when the folder was opened (empty when never recorded).
struct Root {
  std::string id;
  std::string label;
  std::string dir;
  bool writable = false;
  std::string cached_dir;
};

enum class SymlinkPolicy { Deny, WithinRoot };

struct FileServerConfig {
  std::vector<Root> roots;
  std::string token;
  Perms perms;
  SymlinkPolicy symlinks = SymlinkPolicy::Deny;
};

// What one "tree" or "search" may hold while it walks. Past either bound the
// request is answered "folder tree too large" rather than walked on; the
// listing itself is cut to one frame and marked truncated. The defaults take
// any real tree (a home folder's widest level, its deepest path); the
// figures only stop trees made to exhaust the server.
struct WalkLimits {
  // Levels below the folder walked.
  std::uint32_t max_depth = 1024;
  // Paths of the folders found and not yet read.
  std::size_t max_pending_bytes = 8u << 20;
};

// Uploads that have not been committed or aborted hold descriptors (the
// partial file, the folder) and their chunk table. One that no request has
// named for `idle` leaves the table, its partial file and chunk log staying
// on disk: a later "putBegin" of the same file resumes it. New uploads past
// either count are refused. Each holder has its own share, however many
// connections it opens and however many codes it was given, so that one
// holder cannot refuse the others; the count in all is a backstop for
// descriptors that no one holder reaches.
struct UploadLimits {
  std::chrono::milliseconds idle = std::chrono::minutes(30);
  std::size_t max_open = 128;
  std::size_t max_per_holder = 32;
};

// Whose an upload is, for its holder's share of the table: the device at the
// other end of a session that was let in (every code that device was given
// counts as the one holder), or whoever shows a token (the server's own). The
// table keeps a BLAKE3 digest of either, never a token itself.
struct UploadHolder {
  enum class Kind : std::uint8_t { Token, Device };
  Kind kind = Kind::Token;
  tr::base::Blake3Digest digest{};
  bool operator==(const UploadHolder&) const = default;
};
UploadHolder token_holder(std::string_view token);
UploadHolder device_holder(std::string_view device_id);

// One upload in the table.
struct OpenUpload {
  PartPtr part;
  // The key that "putBegin" holds in `opening` while it opens this path.
  std::string open_key;
  // The holder that began it or resumed it last (none for requests handled
  // outside a connection).
  std::optional<UploadHolder> holder;
  std::chrono::steady_clock::time_point used;
  // The rule of the last "putBegin": skip and rename keep a file that took
  // the name before the commit.
  ConflictPolicy conflict = ConflictPolicy::Overwrite;
};

struct CommitSlot {
  std::mutex mu;
  // "committed", or the refusal of a skip that found the name taken.
  std::optional<Msg> reply;
};

struct FileServer {
  std::vector<Root> roots;
  std::string token;
  Perms perms;
  SymlinkPolicy symlinks = SymlinkPolicy::Deny;
  std::map<std::string, std::shared_ptr<UniqueFd>> folders;  // folder id -> open directory
  std::map<std::string, bool> case_flags;                    // folder id -> case-insensitive
  // Folder id -> why its folder could not be opened when the service
  // started: a request there is told that, not that no such folder exists.
  std::map<std::string, FileIoError> unopened;

  std::mutex uploads_mu;                      // U
  std::map<std::string, OpenUpload> uploads;  // upload id -> part
  // Under U: the last uploads dropped for want of space, with what their
  // sender was told, so that the other lanes of one are told the same
  // rather than that the id is unknown. The oldest go past a few dozen.
  std::deque<std::pair<std::string, std::string>> dropped_for_space;
  // Under U: the path keys (case-folded on a case-insensitive folder) whose
  // partial file is being opened right now, each with the holder whose new
  // upload it becomes (it counts as theirs already). The opening runs
  // without U, so that one slow disk operation does not hold every other
  // upload's chunks and commits; a second begin of the same path waits for
  // it on opened_cv.
  std::map<std::string, std::optional<UploadHolder>> opening;
  std::condition_variable opened_cv;
  std::mutex reservations_mu;  // R: case-folded key -> (exact key, upload id)
  std::map<std::string, std::pair<std::string, std::string>> reservations;
  std::mutex commits_mu;  // C
  std::map<std::string, std::shared_ptr<CommitSlot>> commits;

  // "root/path" of files the server's owner created as placeholders to hold
  // a name for an upload: an upload to one replaces it whatever its conflict
  // policy. Set before the server is shared, read-only afterwards.
  std::set<std::string> placeholders;

  // How long a commit waits for lanes still holding the upload.
  std::chrono::milliseconds commit_wait{10'000};
  WalkLimits walk_limits;
  UploadLimits upload_limits;
};

// Builds the shared state: opens every folder and probes its case behaviour.
std::shared_ptr<FileServer> probe_case_sensitivity(FileServerConfig config);

// Serves one connection until the peer ends it (success) or an error does.
// `on_hello`, when given, hears of a valid hello before it is answered; false
// ends the connection unanswered (the listener took its room back meanwhile).
IoResult serve_files_conn(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                          const std::function<bool()>& on_hello = {});

// Judges a hello's token: the holder whose share the connection's uploads
// count against lets it in; nothing refuses it.
using HelloTokenCheck = std::function<std::optional<UploadHolder>(const std::string& token)>;
// As serve_files_conn, but the hello's token is `admit`'s to judge in place of
// the server's own token (which then opens nothing here).
IoResult serve_files_conn_admitted(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                                   const HelloTokenCheck& admit);

// One request to its reply; never fails (failures become "error" replies).
// The bytes of a "chunkData" reply are left in response_payload (resized to
// them); for any other reply its content means nothing. `holder` is the
// holder of the connection it came on, whose uploads are counted.
Msg handle_files_request(FileServer& server, const Msg& request, tr::base::ByteView payload,
                         tr::base::Bytes& response_payload, const std::optional<UploadHolder>& holder = std::nullopt);

// Lets go of the uploads idle for longer than the server's limit (their files
// stay for a resume). Run by "putBegin" and now and then by the listener.
void expire_idle_uploads(FileServer& server);

Error io_error_reply(const FileIoError& e);

// Unicode lower-case form (ICU root locale).
std::string unicode_lower(std::string_view s);

// The trace rendering of a request, with any session token redacted.
std::string trace_line(const Msg& m);

}  // namespace tr::files
