/*
 * Turns file transfer requests into jobs on the queue of a connected peer, and reports on and
 * steers those queues. Arguments are parsed strictly first; then the peer's queue and client are
 * copied out under the FilesState lock, and the peer is asked about a destination only after that
 * lock is released. Sending a folder creates it on the peer, walks it locally and queues one
 * upload per regular file. The queues come from the PeerQueues implementation at the end, whose
 * listener sends the job list out as an event on changes.
 */
#include "tr/filecmds/transfer_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>

#include "commands.hpp"
#include "tr/base/utf8.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/queue.hpp"
#include "tr/files/transfer.hpp"
#include "tr/ipc/args.hpp"

namespace tr::filecmds {
namespace {

using base::Err;
using base::Json;
using files::TransferOpts;

// The order in these three tables is part of the code: read_variant returns a position, which is
// cast straight to the matching enum. Moving a name here without moving its enumerator would
// silently choose another policy.
constexpr std::array<std::string_view, 4> kConflictNames = {"overwrite", "skip", "rename", "newerOnly"};
constexpr std::array<std::string_view, 2> kVerifyNames = {"chunks", "full"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"upload", "download"};

std::string unknown_peer(const std::string& peer) { return "unknown peer " + peer; }

// A unit variant given as its name or as {"name": null}; the position of the
// name in `names`.
template <std::size_t N>
base::Result<std::size_t, std::string> read_variant(const Json& v, const std::array<std::string_view, N>& names) {
  // With kConflictNames both "skip" and {"skip": null} give 1. The result is below N, so callers
  // can cast it without a range check.
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return Err{std::string("invalid value: map, expected map with a single key")};
    text = v.begin().key();
    // Checked before the name is looked up, so {"other": 3} is reported for its value and not for
    // its unknown name.
    if (!v.begin().value().is_null()) return Err{ipc::invalid_type_message(v.begin().value(), "unit variant")};
  } else {
    return Err{ipc::invalid_type_message(v, "string or map")};
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return i;
  return Err{ipc::unknown_variant_message(text, names)};
}

// Reads a whole number that must fit T; nothing is clamped or wrapped. For a u32, 4294967295
// passes and 4294967296 is an error that names the number.
template <class T>
base::Result<T, std::string> read_unsigned(const Json& v, std::string_view type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      return Err{"invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type)};
    return static_cast<T>(n);
  }
  // Negative numbers such as -1 end up here and are reported with their value; a fraction or a
  // text falls through to the type error.
  if (v.is_number_integer())
    return Err{"invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + std::string(type)};
  return Err{ipc::invalid_type_message(v, type)};
}

base::Result<bool, std::string> read_boolean(const Json& v) {
  if (!v.is_boolean()) return Err{ipc::invalid_type_message(v, "a boolean")};
  return v.get<bool>();
}

// Reads one field of the options by its declared position.
base::Result<void, std::string> read_field(TransferOpts& o, std::size_t index, const Json& v) {
  // The readers return results of different types; this carries their error text over into the one
  // type this function returns.
  auto fail = [](std::string e) -> base::Result<void, std::string> { return Err{std::move(e)}; };
  // The case numbers are positions in kOptKeys, and also the positions of an options array. A new
  // option needs the same place in both.
  switch (index) {
    case 0: {
      auto r = read_unsigned<std::uint32_t>(v, "u32");
      if (!r) return fail(r.error());
      o.chunk_size = *r;
      break;
    }
    case 1: {
      auto r = read_unsigned<std::uint64_t>(v, "u64");
      if (!r) return fail(r.error());
      o.lanes = *r;
      break;
    }
    case 2: {
      auto r = read_variant(v, kConflictNames);
      if (!r) return fail(r.error());
      o.conflict = static_cast<files::ConflictPolicy>(*r);
      break;
    }
    case 3: {
      auto r = read_boolean(v);
      if (!r) return fail(r.error());
      o.delta = *r;
      break;
    }
    case 4: {
      auto r = read_variant(v, kVerifyNames);
      if (!r) return fail(r.error());
      o.verify = static_cast<files::VerifyMode>(*r);
      break;
    }
    case 5: {
      auto r = read_unsigned<std::uint32_t>(v, "u32");
      if (!r) return fail(r.error());
      o.max_retries = *r;
      break;
    }
    case 6: {
      auto r = read_unsigned<std::uint64_t>(v, "u64");
      if (!r) return fail(r.error());
      o.reconnect_secs = *r;
      break;
    }
    case 7: {
      auto r = read_boolean(v);
      if (!r) return fail(r.error());
      o.cdc = *r;
      break;
    }
    // Not reached by read_transfer_opts, which keeps the index below the size of kOptKeys.
    default: break;
  }
  return base::ok_result;
}

// Key i is read by case i of read_field.
constexpr std::array<std::string_view, 8> kOptKeys = {"chunkSize", "lanes",      "conflict",      "delta",
                                                      "verify",    "maxRetries", "reconnectSecs", "cdc"};

// "/a/b/" becomes "a/b" and "//" becomes empty; slashes inside stay. The result is a view into the
// argument and lives no longer than it.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The caller holds state.mu. The shared pointer it gets keeps the queue alive even if
// peer_disconnect erases the entry after the lock is released.
std::shared_ptr<files::TransferQueue> find_queue(FilesState& state, const std::string& peer) {
  auto it = state.queues.find(peer);
  return it == state.queues.end() ? nullptr : it->second;
}

// Two layers to tell apart: a failed result means bad options, while a good result holding nothing
// means the caller gave none and the defaults from the settings apply.
base::Result<std::optional<TransferOpts>, std::string> opts_arg(const Json& v, std::string_view command) {
  auto o = read_transfer_opts(v);
  if (!o) return Err{ipc::invalid_args_text("opts", command, o.error())};
  return o;
}

// Splits at slashes and drops empty parts: "/a//b" gives "a" and "b", and an empty path gives
// none.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // `<=` lets i stop at the end of the path once; the find then yields nothing and the next i is
  // past the end, which ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Regular files below `top`, depth first; unreadable folders and entries are
// passed over, links and special files ignored.
std::vector<std::string> walk_files(const std::string& top) {
  std::vector<std::string> files_found;
  // A list of folders still to visit takes the place of recursion, so depth does not use up the
  // call stack, and each folder is closed before the next is opened.
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;  // the end, or a listing error that ends this folder
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = dir + "/" + std::string(n);
      struct stat st {};
      // Looks at the entry itself and not at what a link leads to, so a link to a parent folder
      // cannot send the walk round in circles.
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode))
        stack.push_back(std::move(child));
      else if (S_ISREG(st.st_mode))
        files_found.push_back(std::move(child));
    }
    ::closedir(d);
  }
  // Sorted by path parts, not by text, so a folder's files stay together: "a/b" comes before
  // "a-b", although '-' sorts before '/' as a character. Jobs are queued in this order.
  std::sort(files_found.begin(), files_found.end(),
            [](const std::string& a, const std::string& b) { return components(a) < components(b); });
  return files_found;
}

// Builds the positional arguments that fs_mkdir expects: peer, root, path.
FilesResult mkdir_remote(FilesState& state, const std::string& peer, const std::string& root, const std::string& path) {
  return fs_mkdir(state, Args{Json(peer), Json(root), Json(path)});
}

// What holds the destinations of a folder's uploads on the peer: one listing
// per remote folder rather than a question per file. A folder that cannot
// be listed whole is asked about file by file.
class RemoteLooks {
 public:
  // Holds the client by reference, so the caller must keep it alive; fs_send_paths holds its
  // shared pointer for longer than this object.
  RemoteLooks(files::FileClient& client, std::string root) : client_(client), root_(std::move(root)) {}

  std::optional<files::SeenTarget> at(const std::string& path) {
    // "a/b.txt" splits into folder "a" and name "b.txt"; without a slash the folder is empty,
    // which stands for the root itself.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto it = folders_.find(folder);
    // The answer is kept even when the listing failed, so such a folder is not listed again for
    // each of its files. Listings are not refreshed, which is why one object serves a single sent
    // folder.
    if (it == folders_.end()) it = folders_.emplace(folder, list(folder)).first;
    if (!it->second) return files::destination_now(client_, files::TransferDirection::Upload, "", root_, path);
    auto entry = it->second->find(name);
    // Only a whole listing gets this far, so a missing name means that nothing is there, and no
    // further request is needed.
    if (entry == it->second->end()) return files::SeenTarget{};
    return files::seen_target_of(std::optional<files::FileEntry>(entry->second));
  }

 private:
  using Names = std::map<std::string, files::FileEntry>;
  std::optional<Names> list(const std::string& folder) {
    auto reply = files::file_client_request(client_, files::List{root_, folder});
    if (!reply) return std::nullopt;
    auto* listed = std::get_if<files::Entries>(&*reply);
    // In a listing cut short, a missing name proves nothing, so it is treated like a failed one.
    if (!listed || listed->truncated) return std::nullopt;
    Names names;
    // The key is built from e.name before the value takes over `e`, as a pair makes its first
    // member first.
    for (auto& e : listed->entries) names.emplace(e.name, std::move(e));
    return names;
  }

  files::FileClient& client_;
  const std::string root_;
  // By folder; an empty value marks one that could not be listed whole.
  std::map<std::string, std::optional<Names>> folders_;
};

}  // namespace

// Null means no options at all and gives an empty optional. In an object, absent keys keep the
// defaults of TransferOpts and unknown keys are ignored. An array is read by position and may be
// short: [1048576, 4] sets chunkSize and lanes and leaves the rest.
base::Result<std::optional<TransferOpts>, std::string> read_transfer_opts(const Json& value) {
  if (value.is_null()) return std::optional<TransferOpts>();
  TransferOpts o;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kOptKeys.size(); ++i) {
      auto it = value.find(std::string(kOptKeys[i]));
      // Only an absent key counts as not given; {"lanes": null} goes on to read_field and is an
      // error.
      if (it == value.end()) continue;
      if (auto r = read_field(o, i, *it); !r) return Err{r.error()};
    }
    return std::optional<TransferOpts>(o);
  }
  if (value.is_array()) {
    if (value.size() > kOptKeys.size())
      return Err{"invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"};
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(o, i, value[i]); !r) return Err{r.error()};
    return std::optional<TransferOpts>(o);
  }
  return Err{ipc::invalid_type_message(value, "struct TransferOpts")};
}

base::Result<files::TransferDirection, std::string> read_transfer_direction(const Json& value) {
  auto r = read_variant(value, kDirectionNames);
  if (!r) return Err{r.error()};
  return static_cast<files::TransferDirection>(*r);
}

// "/a/" and "/b" give "a/b", and an empty side leaves the other alone. The result has no slash at
// either end, so it is relative to the shared root.
std::string join_remote_path(std::string_view a, std::string_view b) {
  a = trim_slashes(a);
  b = trim_slashes(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

namespace {

// The shared path of single jobs and folder uploads. `looks` may be null; the peer is then asked
// about this one destination directly.
base::Result<std::string, std::string> enqueue_looked(FilesState& state, const std::string& peer,
                                                      files::TransferDirection direction, std::string local,
                                                      std::string root, std::string path,
                                                      const std::optional<TransferOpts>& opts, RemoteLooks* looks) {
  std::shared_ptr<files::TransferQueue> queue;
  std::shared_ptr<files::FileClient> client;
  TransferOpts settled;
  {
    // Held just to copy the two pointers and settle the options. Asking the peer below can take as
    // long as the peer likes, and other file commands must not wait for it.
    std::lock_guard lk(state.mu);
    queue = find_queue(state, peer);
    if (!queue) return Err{unknown_peer(peer)};
    // No client is not an error here; the job is then queued without a note of what it replaces.
    if (auto p = state.peers.find(peer); p != state.peers.end()) client = p->second.client;
    settled = files::settle_transfer_opts(opts, state.settings.default_lanes, state.settings.default_chunk_mb);
  }
  // A job that replaces replaces only what holds its destination now: the
  // answer it carries was given about that (a save made there before it
  // puts its file in place is kept).
  std::optional<files::SeenTarget> replaces;
  // The other policies need no such note, so they save a question to the peer.
  if (settled.conflict == files::ConflictPolicy::Overwrite && client) {
    // The listings describe the peer's side, which is the destination only for uploads; a
    // download's destination is on this computer.
    replaces = looks && direction == files::TransferDirection::Upload
                   ? looks->at(path)
                   : files::destination_now(*client, direction, local, root, path);
  }
  // Has to come last, as it moves away the strings that the destination check has just read.
  return queue->enqueue(direction, std::move(local), std::move(root), std::move(path), settled, std::move(replaces));
}

}  // namespace

base::Result<std::string, std::string> enqueue_job(FilesState& state, const std::string& peer,
                                                   files::TransferDirection direction, std::string local,
                                                   std::string root, std::string path,
                                                   const std::optional<TransferOpts>& opts) {
  // A single job gains nothing from listing a whole folder, so it passes no looks.
  return enqueue_looked(state, peer, direction, std::move(local), std::move(root), std::move(path), opts, nullptr);
}

// Arguments in order: peer, direction, local path, root, remote path, options. Direction and
// options are both checked before anything is queued; the answer is the id of the new job.
FilesResult fs_queue(FilesState& state, const Args& args) {
  auto direction = read_transfer_direction(args.at(1));
  if (!direction) return Err{ipc::invalid_args_text("direction", "fs_queue", direction.error())};
  auto opts = opts_arg(args.at(5), "fs_queue");
  if (!opts) return Err{opts.error()};
  auto id =
      enqueue_job(state, text_arg(args, 0), *direction, text_arg(args, 2), text_arg(args, 3), text_arg(args, 4), *opts);
  if (!id) return Err{id.error()};
  return Json(*id);
}

// Arguments in order: peer, root, destination folder, local paths, options. The answer holds one
// job id per queued file, so a folder of three regular files adds three ids and an empty one adds
// none. The first error ends the command.
FilesResult fs_send_paths(FilesState& state, const Args& args) {
  const std::string& peer = text_arg(args, 0);
  const std::string& root = text_arg(args, 1);
  const std::string& dest = text_arg(args, 2);
  auto opts = opts_arg(args.at(4), "fs_send_paths");
  if (!opts) return Err{opts.error()};
  Json ids = Json::array();
  for (const Json& p : args.at(3)) {
    const std::string path = p.get<std::string>();
    struct stat st {};
    // lstat, so a link named by the caller is not followed: even one that leads to a folder takes
    // the single-job branch below.
    if (::lstat(path.c_str(), &st) != 0) return Err{files::errno_error(errno).text};
    const std::string name = files::queued_display_name(files::TransferDirection::Upload, path, std::string());
    if (!S_ISDIR(st.st_mode)) {
      auto id =
          enqueue_job(state, peer, files::TransferDirection::Upload, path, root, join_remote_path(dest, name), *opts);
      if (!id) return Err{id.error()};
      ids.push_back(*id);
      continue;
    }
    const std::string folder = join_remote_path(dest, name);
    // Made before the walk, so that an empty folder also arrives on the peer.
    if (auto made = mkdir_remote(state, peer, root, folder); !made) return Err{made.error()};
    auto client = find_peer(state, peer);
    if (!client) return Err{client.error()};
    // Created after the folder exists on the peer, and shared by all files below it, so each
    // remote folder is listed once.
    RemoteLooks looks(**client, root);
    // Without its trailing slashes, top.size() + 1 is where the relative part starts: for
    // "/home/a/docs/" the file "/home/a/docs/x/y.txt" gives "x/y.txt". A lone "/" is kept; its
    // children come as "//x" and still give "x".
    std::string top = path;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    for (const std::string& file : walk_files(top)) {
      // Guards the substr below, which needs the file to lie under `top` with at least one
      // character after the slash.
      if (file.size() <= top.size() + 1 || file.compare(0, top.size(), top) != 0)
        return Err{std::string("prefix not found")};
      std::string rel = base::utf8_lossy(file.substr(top.size() + 1));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // Asks for the folder that holds the file, once per file, so files that share one ask for it
      // again; the result is therefore not looked at.
      if (auto slash = rel.rfind('/'); slash != std::string::npos)
        (void)mkdir_remote(state, peer, root, join_remote_path(folder, rel.substr(0, slash)));
      // The local side keeps the exact path found on disk; only the remote path uses the cleaned
      // UTF-8 form.
      auto id = enqueue_looked(state, peer, files::TransferDirection::Upload, file, root, join_remote_path(folder, rel),
                               *opts, &looks);
      if (!id) return Err{id.error()};
      ids.push_back(*id);
    }
  }
  return ids;
}

// A peer without a queue is an error, not an empty list, so the caller can tell a peer that is
// gone from one with nothing to do.
FilesResult fs_queue_state(FilesState& state, const Args& args) {
  std::lock_guard lk(state.mu);
  auto queue = find_queue(state, text_arg(args, 0));
  if (!queue) return Err{unknown_peer(text_arg(args, 0))};
  return files::write_job_list(queue->queue_snapshot());
}

// Arguments in order: peer, job id, action and an optional distance for moves.
FilesResult fs_queue_control(FilesState& state, const Args& args) {
  const std::string& job = text_arg(args, 1);
  const std::string& action = text_arg(args, 2);
  // Left out and null mean the same: the move below uses its default of one place.
  const std::optional<std::int64_t> delta =
      args.size() > 3 && !args[3].is_null() ? std::optional<std::int64_t>(args[3].get<std::int64_t>()) : std::nullopt;
  // Held through the operation and its notification, as the other file
  // commands expect; the queue's listener never takes this lock.
  std::lock_guard lk(state.mu);
  auto queue = find_queue(state, text_arg(args, 0));
  if (!queue) return Err{unknown_peer(text_arg(args, 0))};
  if (action == "pause") return Json(queue->queue_pause(job));
  if (action == "resume") return Json(queue->queue_resume(job));
  if (action == "cancel") return Json(queue->queue_cancel(job));
  // Concerns the whole queue: the job id is not used, and the answer is true whatever was cleared.
  if (action == "clear") {
    queue->queue_clear();
    return Json(true);
  }
  // The action only picks the default, -1 for "up" and 1 for "down". A given distance is passed on
  // with its own sign, so "up" with -3 asks for a move by -3.
  if (action == "up") return Json(queue->queue_move(job, delta.value_or(-1)));
  if (action == "down") return Json(queue->queue_move(job, delta.value_or(1)));
  return Err{"unknown action " + action};
}

namespace {

// The queues behind peer_connect, peer_disconnect and files_save_settings, which call it with the
// FilesState lock held; nothing in here may take that lock.
class TransferPeerQueues final : public PeerQueues {
 public:
  // Makes and starts the queue of one peer. On failure the queue is dropped, and peer_connect
  // returns before it registers the peer.
  base::Result<std::shared_ptr<files::TransferQueue>, std::string> start(
      const std::string& peer, const std::string& session, std::shared_ptr<files::FileClient> client,
      std::uint64_t max_active, std::shared_ptr<ipc::EventSink> events) override {
    // Captures copies, as the queue keeps the listener long after this call has returned. The
    // shared pointer keeps the event sink alive with it.
    auto listener = [peer, session, events](const std::vector<files::TransferJob>& jobs) {
      if (!events) return;
      Json payload = Json::object();
      payload["peer"] = peer;
      // Carries the whole job list it was given, not just what changed, so a receiver that missed
      // an event is right again after the next.
      payload["jobs"] = files::write_job_list(jobs);
      // Which session's files these are, for a peer reached over one.
      payload["sessionId"] = session.empty() ? Json(nullptr) : Json(session);
      (void)events->emit(files::kQueueEvent, base::dump_json(payload));
    };
    // The runner and the discard step are made from the same client and handed to the queue
    // together, so cleaning up a job uses the same peer as running it.
    auto jobs = files::client_jobs(std::move(client));
    auto queue = files::TransferQueue::make(std::move(jobs.runner), listener, max_active, std::move(jobs.discard));
    if (auto r = queue->start(); !r) return Err{r.error()};
    return queue;
  }
  // Called by peer_disconnect once the queue is out of state.queues, so no new command can find it
  // there.
  void stop(files::TransferQueue& queue) override { queue.stop(); }
  void set_max_active(files::TransferQueue& queue, std::uint64_t max_active) override {
    queue.queue_set_max_active(max_active);
  }
};

}  // namespace

// Keeps the class private to this translation unit; callers see only the PeerQueues interface.
// With no such object in the state, peer_connect registers peers without a queue.
std::shared_ptr<PeerQueues> make_transfer_peer_queues() { return std::make_shared<TransferPeerQueues>(); }

}  // namespace tr::filecmds
