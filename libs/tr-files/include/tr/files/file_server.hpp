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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct CommitSlot {
  std::mutex mu;
  std::optional<Committed> reply;
};

struct FileServer {
  std::vector<Root> roots;
  std::string token;
  Perms perms;
  SymlinkPolicy symlinks = SymlinkPolicy::Deny;
  std::map<std::string, std::shared_ptr<UniqueFd>> folders;  // folder id -> open directory
  std::map<std::string, bool> case_flags;                    // folder id -> case-insensitive

  std::mutex uploads_mu;                     // U
  std::map<std::string, PartPtr> uploads;    // upload id -> part
  // Under U: the path keys (case-folded on a case-insensitive folder) whose
  // partial file is being opened right now. The opening runs without U, so
  // that one slow disk operation does not hold every other upload's chunks
  // and commits; a second begin of the same path waits for it on opened_cv.
  std::set<std::string> opening;
  std::condition_variable opened_cv;
  std::mutex reservations_mu;                // R: case-folded key -> (exact key, upload id)
  std::map<std::string, std::pair<std::string, std::string>> reservations;
  std::mutex commits_mu;                     // C
  std::map<std::string, std::shared_ptr<CommitSlot>> commits;

  // "root/path" of files the server's owner created as placeholders to hold
  // a name for an upload: an upload to one replaces it whatever its conflict
  // policy. Set before the server is shared, read-only afterwards.
  std::set<std::string> placeholders;

  // How long a commit waits for lanes still holding the upload.
  std::chrono::milliseconds commit_wait{10'000};
};

// Builds the shared state: opens every folder and probes its case behaviour.
std::shared_ptr<FileServer> probe_case_sensitivity(FileServerConfig config);

// Serves one connection until the peer ends it (success) or an error does.
// `on_hello`, when given, hears of a valid hello before it is answered; false
// ends the connection unanswered (the listener took its room back meanwhile).
IoResult serve_files_conn(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                          const std::function<bool()>& on_hello = {});

// Judges a hello's token; true lets the connection in.
using HelloTokenCheck = std::function<bool(const std::string& token)>;
// As serve_files_conn, but the hello's token is `admit`'s to judge in place of
// the server's own token (which then opens nothing here).
IoResult serve_files_conn_admitted(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                                   const HelloTokenCheck& admit);

// One request to its reply; never fails (failures become "error" replies).
// The bytes of a "chunkData" reply are left in response_payload (resized to
// them); for any other reply its content means nothing.
Msg handle_files_request(FileServer& server, const Msg& request, tr::base::ByteView payload,
                         tr::base::Bytes& response_payload);

Error io_error_reply(const FileIoError& e);

// Unicode lower-case form (ICU root locale).
std::string unicode_lower(std::string_view s);

// The trace rendering of a request, with any session token redacted.
std::string trace_line(const Msg& m);

}  // namespace tr::files
