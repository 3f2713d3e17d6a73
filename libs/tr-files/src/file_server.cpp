#include "tr/files/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_map>

#include "tr/base/blake3.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/utf8.hpp"
#include "tr/files/beneath.hpp"
#include "tr/files/fastcdc.hpp"
#include "tr/files/frame.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {
namespace {

using tr::base::Err;

constexpr std::uint32_t kMinChunk = 65'536;
constexpr std::uint32_t kMaxChunk = 67'108'864;
constexpr std::uint64_t kMaxUploadSize = 1ull << 44;
constexpr std::uint64_t kMaxUploadChunks = 4'194'304;
constexpr std::uint64_t kMaxWalkVisits = 2'000'000;
constexpr auto kCommitPoll = std::chrono::milliseconds(2);
constexpr std::size_t kResponseBufferBytes = 4'194'304;
// Indexes of at most 7 digits and a comma: 400,000 of them stay under 4 MiB.
constexpr std::size_t kMaxBadListed = 400'000;

std::atomic<std::uint64_t> g_probe_counter{0};

// ---- resolution --------------------------------------------------------

const Root* find_root(const FileServer& s, const std::string& id) {
  for (const auto& r : s.roots)
    if (r.id == id) return &r;
  return nullptr;
}

// A folder that is not shared, or one whose folder could not be opened.
Error missing_root(const FileServer& s, const std::string& id) {
  if (auto why = s.unopened.find(id); why != s.unopened.end()) return io_error_reply(why->second);
  return path_error_reply({PathError::Kind::UnknownRoot, id});
}

struct Resolved {
  const Root* root = nullptr;
  std::string parent_text;
  UniqueFd parent;
  std::string name;
  // Parent folders this resolution created: removed again unless the request
  // keeps them, so a refused request leaves nothing it made.
  MadeFolders made;
};

struct OpenedFolder {
  const Root* root = nullptr;
  UniqueFd fd;
  std::string path;
};

bool inside(const std::string& base, const std::string& p) {
  if (p == base) return true;
  if (base == "/") return !p.empty() && p[0] == '/';
  return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

std::vector<std::string> components_below(const std::string& base, const std::string& p) {
  std::vector<std::string> out;
  std::string rest = p.size() > base.size() ? p.substr(base == "/" ? 1 : base.size() + 1) : std::string();
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The within-root half of the symlink policy: links are followed by their
// canonical form as long as it stays inside the folder.
tr::base::Result<std::vector<std::string>, PathError> resolve_components(const std::string& root_dir,
                                                                         const std::vector<std::string>& comps,
                                                                         SymlinkPolicy policy, bool check_last,
                                                                         std::string_view remote) {
  if (policy == SymlinkPolicy::Deny) return comps;
  std::size_t count = check_last ? comps.size() : (comps.empty() ? 0 : comps.size() - 1);
  std::string p = root_dir;
  std::size_t i = 0;
  for (; i < count; ++i) {
    p += (p == "/" ? "" : "/") + comps[i];
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Err{PathError{PathError::Kind::IoFailure, errno_error(errno).text}};
    }
    if (S_ISLNK(st.st_mode)) {
      char* canon = ::realpath(p.c_str(), nullptr);
      if (!canon) return Err{PathError{PathError::Kind::IoFailure, errno_error(errno).text}};
      p = canon;
      std::free(canon);
      if (!inside(root_dir, p)) return Err{PathError{PathError::Kind::Escape, std::string(remote)}};
    }
  }
  if (!inside(root_dir, p)) return Err{PathError{PathError::Kind::Escape, std::string(remote)}};
  // p holds the tested components (a missing one included, as the last).
  auto out = components_below(root_dir, p);
  for (std::size_t k = i < count ? i + 1 : count; k < comps.size(); ++k) out.push_back(comps[k]);
  return out;
}

// The deny half: no tested prefix may be a link.
tr::base::Result<void, PathError> deny_symlinks(int folder, const std::vector<std::string>& comps, std::size_t count,
                                                SymlinkPolicy policy, std::string_view remote) {
  if (policy == SymlinkPolicy::WithinRoot) return {};
  UniqueFd cur;
  int at = folder;
  for (std::size_t k = 0; k < count; ++k) {
    struct stat st {};
    if (::fstatat(at, comps[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(st.st_mode)) return Err{PathError{PathError::Kind::SymlinkDenied, std::string(remote)}};
    if (k + 1 < count) {
      int fd = ::openat(at, comps[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return {};
      cur.reset(fd);
      at = cur.get();
    }
  }
  return {};
}

tr::base::Result<Resolved, Error> resolve_entry(const FileServer& s, const std::string& root_id,
                                                const std::string& path, bool check_last, bool create_parents) {
  const Root* root = find_root(s, root_id);
  auto handle = s.folders.find(root_id);
  if (!root || handle == s.folders.end()) return Err{missing_root(s, root_id)};
  auto comps = split_remote_path(path);
  if (!comps) return Err{path_error_reply(comps.error())};
  if (comps->empty()) return Err{Error{ErrorCode::Forbidden, "cannot modify the shared folder itself"}};
  Resolved out;
  out.root = root;
  out.parent_text = join_components(*comps, comps->size() - 1);
  auto resolved = resolve_components(root->dir, *comps, s.symlinks, check_last, path);
  if (!resolved) return Err{path_error_reply(resolved.error())};
  if (resolved->empty()) return Err{path_error_reply({PathError::Kind::Escape, path})};
  int folder = handle->second->get();
  std::size_t count = check_last ? resolved->size() : resolved->size() - 1;
  if (auto d = deny_symlinks(folder, *resolved, count, s.symlinks, path); !d) return Err{path_error_reply(d.error())};
  std::vector<std::string> parent(resolved->begin(), resolved->end() - 1);
  bool no_links = s.symlinks == SymlinkPolicy::Deny;
  if (create_parents && !parent.empty()) {
    auto made = make_dirs_beneath(folder, parent, no_links, &out.made);
    if (!made) return Err{path_error_reply(io_to_path_error(made.error(), path))};
  }
  auto pfd =
      open_beneath(folder, parent.empty() ? "." : join_components(parent), {O_RDONLY | O_DIRECTORY, 0, no_links});
  if (!pfd) return Err{path_error_reply(io_to_path_error(pfd.error(), path))};
  out.parent = std::move(*pfd);
  out.name = resolved->back();
  return out;
}

tr::base::Result<OpenedFolder, Error> open_remote_folder(const FileServer& s, const std::string& root_id,
                                                         const std::string& path) {
  const Root* root = find_root(s, root_id);
  auto handle = s.folders.find(root_id);
  if (!root || handle == s.folders.end()) return Err{missing_root(s, root_id)};
  auto comps = split_remote_path(path);
  if (!comps) return Err{path_error_reply(comps.error())};
  auto resolved = resolve_components(root->dir, *comps, s.symlinks, true, path);
  if (!resolved) return Err{path_error_reply(resolved.error())};
  int folder = handle->second->get();
  if (auto d = deny_symlinks(folder, *resolved, resolved->size(), s.symlinks, path); !d)
    return Err{path_error_reply(d.error())};
  bool no_links = s.symlinks == SymlinkPolicy::Deny;
  auto fd =
      open_beneath(folder, resolved->empty() ? "." : join_components(*resolved), {O_RDONLY | O_DIRECTORY, 0, no_links});
  if (!fd) return Err{path_error_reply(io_to_path_error(fd.error(), path))};
  return OpenedFolder{root, std::move(*fd), join_components(*comps)};
}

// ---- entries -----------------------------------------------------------

// "parent/name", or the name alone at the top, in a text of just that size
// (a listing holds thousands of them).
std::string child_path(std::string_view parent, std::string_view name) {
  std::string p;
  p.reserve(parent.size() + 1 + name.size());
  p.append(parent);
  if (!parent.empty()) p.push_back('/');
  p.append(name);
  return p;
}

FileEntry make_entry(const std::string& raw_name, const std::string& parent_text, const struct stat& st) {
  FileEntry e;
  e.name = tr::base::utf8_lossy(raw_name);
  e.path = child_path(parent_text, e.name);
  e.kind = S_ISREG(st.st_mode)   ? EntryKind::File
           : S_ISDIR(st.st_mode) ? EntryKind::Dir
           : S_ISLNK(st.st_mode) ? EntryKind::Symlink
                                 : EntryKind::Other;
  e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  e.mtime_ms = mtime_ms_of(st);
  if (S_ISREG(st.st_mode)) e.identity = file_identity(st);
  return e;
}

bool is_partial_name(std::string_view n) {
  return (n.size() >= 7 && n.substr(n.size() - 7) == ".trpart") ||
         (n.size() >= 11 && n.substr(n.size() - 11) == ".trpart.log");
}

// Keeps a listing within one frame: drops entries from the end and marks the
// reply truncated rather than send something no reader accepts.
void fit_entries(Entries& e) {
  for (;;) {
    std::size_t size = msg_json_size(e);
    if (size <= kMaxFrameJson) return;
    e.truncated = true;
    std::size_t keep = static_cast<std::size_t>(static_cast<double>(e.entries.size()) * kMaxFrameJson / size * 0.98);
    e.entries.resize(std::min(keep, e.entries.size() - 1));
  }
}

// The have list of a reply within one frame: hashes past what fits are sent
// as null (the peer then just sends those chunks).
void fit_have(std::vector<std::optional<std::string>>& have, std::size_t other_bytes) {
  std::size_t size = other_bytes;
  for (const auto& h : have) size += h ? h->size() + 3 : 5;
  for (std::size_t i = have.size(); i > 0 && size > kMaxFrameJson; --i) {
    if (have[i - 1]) {
      size -= have[i - 1]->size() - 2;
      have[i - 1].reset();
    }
  }
}

Msg forbidden(std::string_view word) {
  return Error{ErrorCode::Forbidden, "this session is not allowed to " + std::string(word)};
}

// ---- browsing ----------------------------------------------------------

Msg do_stat(FileServer& s, const Stat& r) {
  if (!s.perms.read) return forbidden("browse");
  auto res = resolve_entry(s, r.root, r.path, false, false);
  if (!res) {
    if (res.error().code == ErrorCode::NotFound) return StatOk{};
    return res.error();
  }
  auto st = stat_at(res->parent.get(), res->name);
  if (!st) return StatOk{};
  return StatOk{make_entry(res->name, res->parent_text, *st)};
}

Msg do_list(FileServer& s, const List& r) {
  if (!s.perms.read) return forbidden("browse");
  auto f = open_remote_folder(s, r.root, r.path);
  if (!f) return f.error();
  auto names = read_dir(f->fd.get());
  if (!names) return io_error_reply(names.error());
  struct Keyed {
    FileEntry e;
    std::string key;
  };
  std::vector<Keyed> items;
  for (const auto& n : *names) {
    if (is_partial_name(n)) continue;
    auto st = stat_at(f->fd.get(), n);
    if (!st) continue;
    FileEntry e = make_entry(n, f->path, *st);
    std::string key = unicode_lower(e.name);
    items.push_back({std::move(e), std::move(key)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
    bool ad = a.e.kind == EntryKind::Dir, bd = b.e.kind == EntryKind::Dir;
    if (ad != bd) return ad;
    return a.key < b.key;  // std::string compares bytes as unsigned char
  });
  Entries out;
  for (auto& i : items) out.entries.push_back(std::move(i.e));
  fit_entries(out);
  return out;
}

// An entry's JSON in a listing, with the comma between entries: counted
// exactly, so that an entry's identity costs a listing no more room than
// it takes.
std::size_t entry_json_bytes(const FileEntry& e) { return json_size(e) + 1; }

// Folders a walk has found and not yet read, in the order found. Each is
// held as its name and its parent, so folders side by side share their
// parent's path, and a folder read is let go once no folder below it waits.
class PendingFolders {
 public:
  struct Folder {
    std::uint32_t id = 0;
    std::uint32_t depth = 0;
    std::string rel;  // below the walk's start; empty for the start itself
  };

  PendingFolders() { add(kNone, 0, ""); }
  bool empty() const { return queue_.empty(); }
  std::size_t bytes() const { return bytes_; }

  void push(std::uint32_t parent, std::string_view name) {
    Node& p = nodes_.at(parent);
    ++p.below;
    add(parent, p.depth + 1, name);
  }

  Folder pop() {
    const std::uint32_t id = queue_.front();
    queue_.pop_front();
    const Node& node = nodes_.at(id);
    std::vector<const std::string*> names;
    std::size_t len = 0;
    for (const Node* n = &node; n->parent != kNone; n = &nodes_.at(n->parent)) {
      names.push_back(&n->name);
      len += n->name.size() + 1;
    }
    Folder f{id, node.depth, {}};
    f.rel.reserve(len);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!f.rel.empty()) f.rel.push_back('/');
      f.rel.append(**it);
    }
    return f;
  }

  // The folder's names have all been pushed.
  void read(std::uint32_t id) {
    nodes_.at(id).read = true;
    while (id != kNone) {
      auto it = nodes_.find(id);
      if (!it->second.read || it->second.below > 0) return;
      const std::uint32_t parent = it->second.parent;
      bytes_ -= cost(it->second.name);
      nodes_.erase(it);
      if (parent != kNone) --nodes_.at(parent).below;
      id = parent;
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffff;
  struct Node {
    std::uint32_t parent;
    std::uint32_t depth;
    std::uint32_t below = 0;  // children not yet let go
    bool read = false;
    std::string name;
  };
  // A node, its table entry and its queue slot.
  static std::size_t cost(const std::string& name) { return name.size() + 96; }

  void add(std::uint32_t parent, std::uint32_t depth, std::string_view name) {
    const std::uint32_t id = next_++;
    nodes_.emplace(id, Node{parent, depth, 0, false, std::string(name)});
    queue_.push_back(id);
    bytes_ += cost(nodes_.at(id).name);
  }

  std::unordered_map<std::uint32_t, Node> nodes_;
  std::deque<std::uint32_t> queue_;
  std::uint32_t next_ = 0;
  std::size_t bytes_ = 0;
};

// Opens a folder a walk found, below the walk's start and never through a
// link. A path longer than the kernel resolves at once is opened a piece at
// a time, each piece beneath the last.
FsResult<UniqueFd> open_found_folder(int start, std::string_view rel) {
  constexpr std::size_t kPiece = 3072;
  UniqueFd cur;
  int at = start;
  while (rel.size() > kPiece) {
    const std::size_t cut = rel.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) return Err{errno_error(ENAMETOOLONG)};
    auto piece = open_beneath(at, rel.substr(0, cut), {O_RDONLY | O_DIRECTORY, 0, true});
    if (!piece) return piece;
    cur = std::move(*piece);
    at = cur.get();
    rel.remove_prefix(cut + 1);
  }
  return open_beneath(at, rel, {O_RDONLY | O_DIRECTORY, 0, true});
}

Msg walk_too_large(std::string_view why) {
  return Error{ErrorCode::BadRequest, "folder tree too large: " + std::string(why)};
}

// Breadth-first walk shared by "tree" and "search". It holds the listing
// (never more than one frame takes), the folders still to read (bounded by
// the server's walk limits) and one folder being read; no descriptor but the
// start's and that folder's.
Msg walk(FileServer& s, const std::string& root, const std::string& path, std::uint32_t limit,
         const std::string* query_lower) {
  auto f = open_remote_folder(s, root, path);
  if (!f) return f.error();
  const WalkLimits& limits = s.walk_limits;
  // {"t":"entries","entries":[],"truncated":false,"unreadable":[]}
  constexpr std::size_t kEnvelope = 96;
  std::size_t reply_bytes = kEnvelope;
  PendingFolders pending;
  Entries out;
  std::uint64_t visited = 0;
  // A folder that cannot be read (or was replaced since it was found) makes
  // the listing incomplete, and a client that plans from it must know, and
  // which folder it was, while the reply has room to say so.
  auto unreadable = [&](const std::string& text) {
    out.truncated = true;
    const std::size_t bytes = text.size() * 6 + 3;  // at worst every byte escaped
    if (reply_bytes + bytes > kMaxFrameJson) return;
    reply_bytes += bytes;
    if (!out.unreadable) out.unreadable.emplace();
    out.unreadable->push_back(text);
  };
  while (!pending.empty()) {
    const auto [id, depth, rel] = pending.pop();
    UniqueFd opened;
    int fd = f->fd.get();
    const std::string rel_text = tr::base::utf8_lossy(rel);
    const std::string text = rel.empty() ? f->path : child_path(f->path, rel_text);
    if (!rel.empty()) {
      auto sub = open_found_folder(f->fd.get(), rel);
      if (!sub) {
        unreadable(text);
        pending.read(id);
        continue;
      }
      opened = std::move(*sub);
      fd = opened.get();
    }
    auto reader = DirReader::open(fd);
    if (!reader) {
      unreadable(text);
      pending.read(id);
      continue;
    }
    for (;;) {
      auto next = reader->next();
      if (!next) {
        out.truncated = true;
        break;
      }
      if (!*next) break;
      const std::string& n = **next;
      if (++visited > kMaxWalkVisits) {
        out.truncated = true;
        return out;
      }
      if (is_partial_name(n)) continue;
      auto st = stat_at(fd, n);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) {
        if (depth + 1 > limits.max_depth)
          return walk_too_large("more than " + std::to_string(limits.max_depth) + " levels deep");
        pending.push(id, n);
        if (pending.bytes() > limits.max_pending_bytes) return walk_too_large("too many folders to walk at once");
      }
      if (query_lower && unicode_lower(tr::base::utf8_lossy(n)).find(*query_lower) == std::string::npos) continue;
      FileEntry e = make_entry(n, text, *st);
      // The listing fits one frame without being written out to measure it.
      const std::size_t entry_bytes = entry_json_bytes(e);
      if (out.entries.size() >= limit || reply_bytes + entry_bytes > kMaxFrameJson) {
        out.truncated = true;
        return out;
      }
      reply_bytes += entry_bytes;
      out.entries.push_back(std::move(e));
    }
    pending.read(id);
  }
  return out;
}

Msg do_mkdir(FileServer& s, const Mkdir& r) {
  const Root* root = find_root(s, r.root);
  if (!root) return path_error_reply({PathError::Kind::UnknownRoot, r.root});
  if (!s.perms.write || !root->writable) return forbidden("write here");
  auto res = resolve_entry(s, r.root, r.path, false, true);
  if (!res) return res.error();
  if (::mkdirat(res->parent.get(), res->name.c_str(), 0777) != 0) {
    int e = errno;
    if (e == EEXIST) {
      auto st = stat_at(res->parent.get(), res->name);
      if (st && S_ISDIR(st->st_mode)) return Ok{};
    }
    return io_error_reply(errno_error(e));
  }
  res->made.keep();
  return Ok{};
}

Msg do_rename(FileServer& s, const Rename& r) {
  const Root* root = find_root(s, r.root);
  if (!root) return path_error_reply({PathError::Kind::UnknownRoot, r.root});
  if (!s.perms.write || !root->writable) return forbidden("write here");
  auto from = resolve_entry(s, r.root, r.from, false, false);
  if (!from) return from.error();
  auto to = resolve_entry(s, r.root, r.to, false, false);
  if (!to) return to.error();
  if (stat_at(to->parent.get(), to->name)) return Error{ErrorCode::Exists, r.to + " already exists"};
  // The kernel refuses to replace: an entry that appears after the check
  // above is never overwritten.
  if (::renameat2(from->parent.get(), from->name.c_str(), to->parent.get(), to->name.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST) return Error{ErrorCode::Exists, r.to + " already exists"};
    return io_error_reply(errno_error(e));
  }
  return Ok{};
}

// A file is what the peer saw when kind, size, time and (when the peer saw
// one) identity agree; a folder (whatever it holds now) when it is still a
// folder.
bool entry_is(const struct stat& st, const EntryState& seen) {
  switch (seen.kind) {
    case EntryKind::File:
      return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == seen.size &&
             mtime_ms_of(st) == seen.mtime_ms && (!seen.identity || *seen.identity == file_identity(st));
    case EntryKind::Dir: return S_ISDIR(st.st_mode);
    case EntryKind::Symlink: return S_ISLNK(st.st_mode);
    case EntryKind::Other: return false;
  }
  return false;
}

Msg do_delete(FileServer& s, const Delete& r) {
  if (!s.perms.delete_) return forbidden("delete");
  const Root* root = find_root(s, r.root);
  if (!root) return path_error_reply({PathError::Kind::UnknownRoot, r.root});
  if (!root->writable) return forbidden("delete");
  auto res = resolve_entry(s, r.root, r.path, false, false);
  if (!res) return res.error();
  auto st = stat_at(res->parent.get(), res->name);
  if (!st) return io_error_reply(st.error());
  if (r.expect && !entry_is(*st, *r.expect)) return Error{ErrorCode::Exists, std::string(kKeptChanged)};
  if (S_ISDIR(st->st_mode)) {
    if (r.recursive) {
      if (auto rm = remove_tree_at(res->parent.get(), res->name); !rm) return io_error_reply(rm.error());
    } else if (::unlinkat(res->parent.get(), res->name.c_str(), AT_REMOVEDIR) != 0) {
      return io_error_reply(errno_error(errno));
    }
  } else if (::unlinkat(res->parent.get(), res->name.c_str(), 0) != 0) {
    return io_error_reply(errno_error(errno));
  }
  return Ok{};
}

// ---- uploads -----------------------------------------------------------

std::string new_upload_id() {
  auto bytes = tr::base::random_array<16>();
  return tr::base::to_hex(bytes);
}

// "name (n).ext" for the first n whose name nothing in the folder holds.
std::optional<std::string> free_name(int folder, const std::string& name) {
  for (unsigned n = 1; n <= 9999; ++n) {
    std::string candidate = tr::base::numbered_name(name, n);
    if (!stat_at(folder, candidate)) return candidate;
  }
  return std::nullopt;
}

void drop_reservations_of(FileServer& s, const std::string& id) {
  std::lock_guard lock(s.reservations_mu);
  for (auto it = s.reservations.begin(); it != s.reservations.end();) {
    if (it->second.second == id)
      it = s.reservations.erase(it);
    else
      ++it;
  }
}

Msg ready_reply(const std::string& id, const std::string& display, PartFile& part) {
  PutReady r{id, display, part_have_list(part), false};
  fit_have(r.have, 200 + id.size() + display.size() * 6);
  return r;
}

// What an uploader expects at the destination (a file, or nothing), as the
// commit checks it.
std::optional<SeenTarget> seen_target(const std::optional<PutExpect>& expect) {
  if (!expect) return std::nullopt;
  if (!expect->entry) return SeenTarget{};
  const EntryState& e = *expect->entry;
  return SeenTarget{true, e.size, e.mtime_ms, e.identity};
}

bool target_is(const struct stat* now, const SeenTarget& seen) {
  if (!now) return !seen.exists;
  return seen.exists && entry_is(*now, EntryState{EntryKind::File, seen.size, seen.mtime_ms, seen.identity});
}

Msg do_put_begin(FileServer& s, const PutBegin& req, const std::optional<UploadHolder>& holder) {
  const PutSpec& spec = req.spec;
  const Root* root = find_root(s, spec.root);
  if (!root) return path_error_reply({PathError::Kind::UnknownRoot, spec.root});
  if (!s.perms.write || !root->writable) return forbidden("write here");
  if (spec.chunk_size < kMinChunk || spec.chunk_size > kMaxChunk) return Error{ErrorCode::BadRequest, "bad chunk size"};
  std::uint64_t chunks = (spec.size + spec.chunk_size - 1) / spec.chunk_size;
  // The have list of a reply (nulls at the least) and the commit, which lists
  // every chunk's hash, must each fit in one frame: an upload whose commit
  // could never be sent is refused before any of its data, and a size that
  // larger chunks can commit is told which.
  if (spec.size > kMaxUploadSize || spec.size > kMaxCommittableSize)
    return Error{ErrorCode::BadRequest, "upload too large"};
  if (chunks > kMaxCommitChunks || chunks > kMaxUploadChunks || chunks * 5 + 4096 > kMaxFrameJson)
    return Error{ErrorCode::BadRequest, "too many chunks to commit: use chunks of at least " +
                                            std::to_string(upload_chunk_size(spec.size, spec.chunk_size)) + " bytes"};
  auto res = resolve_entry(s, spec.root, spec.path, false, true);
  if (!res) return res.error();
  std::string name = res->name;
  auto existing = stat_at(res->parent.get(), name);
  const std::optional<SeenTarget> seen = seen_target(spec.expect);
  // Checked now, so that nothing is sent for a destination that changed (or
  // that no upload could replace), and again at the commit.
  const bool expects_file_or_nothing =
      !spec.expect || !spec.expect->entry || spec.expect->entry->kind == EntryKind::File;
  if (!expects_file_or_nothing || (seen && !target_is(existing ? &*existing : nullptr, *seen)))
    return Error{ErrorCode::Exists, std::string(kRemoteChangedInTransfer)};
  const std::string display_now = res->parent_text.empty() ? name : res->parent_text + "/" + name;
  const bool placeholder = existing && s.placeholders.contains(spec.root + "/" + display_now);
  if (existing) {
    if (!S_ISREG(existing->st_mode)) return Error{ErrorCode::Exists, spec.path + " exists and is not a file"};
    switch (placeholder ? ConflictPolicy::Overwrite : spec.conflict) {
      case ConflictPolicy::Overwrite: break;
      case ConflictPolicy::Skip: return PutReady{"", display_now, {}, true};
      case ConflictPolicy::Rename: {
        auto free = free_name(res->parent.get(), name);
        if (!free) return Error{ErrorCode::Exists, spec.path + " already exists"};
        name = std::move(*free);
        break;
      }
      case ConflictPolicy::NewerOnly:
        // Decided by modification time alone: a newer destination is kept
        // whatever its size.
        if (mtime_ms_of(*existing) >= spec.mtime_ms) return PutReady{"", display_now, {}, true};
        break;
    }
  }
  // A name the rename policy chose was free: the commit keeps it so.
  std::optional<SeenTarget> replaces = seen && name != res->name ? std::optional<SeenTarget>(SeenTarget{}) : seen;
  // Replace and "newer only" hold at the commit too: without an expectation
  // of the uploader's, the destination is replaced only while it is still
  // the file looked at now (or the name still free), so a save made while
  // the upload runs is kept.
  if (!seen && !placeholder &&
      (spec.conflict == ConflictPolicy::Overwrite || spec.conflict == ConflictPolicy::NewerOnly))
    replaces = seen_target_of(existing ? &*existing : nullptr);
  std::string display = res->parent_text.empty() ? name : res->parent_text + "/" + name;
  std::string upload_key = spec.root + "/" + display;
  std::string exact_key = spec.root + "/" + display;
  std::string folded_key = spec.root + "/" + unicode_lower(display);
  bool case_insensitive = s.case_flags.count(spec.root) && s.case_flags.at(spec.root);

  const std::string open_key = case_insensitive ? folded_key : exact_key;
  std::unique_lock u(s.uploads_mu);
  s.opened_cv.wait(u, [&] { return !s.opening.contains(open_key); });
  if (case_insensitive) {
    std::lock_guard rl(s.reservations_mu);
    auto it = s.reservations.find(folded_key);
    if (it != s.reservations.end()) {
      if (it->second.first != exact_key)
        return Error{ErrorCode::Exists, "another upload is already active for this case-insensitive path"};
      auto up = s.uploads.find(it->second.second);
      if (up != s.uploads.end()) {
        if (up->second.part->size == spec.size && up->second.part->chunk_size == spec.chunk_size) {
          res->made.keep();
          up->second.part->replaces = replaces;
          up->second.holder = holder;
          up->second.used = std::chrono::steady_clock::now();
          up->second.conflict = spec.conflict;
          return ready_reply(up->first, display, *up->second.part);
        }
        return Error{ErrorCode::Exists, "an upload is already active for this path"};
      }
    }
  }
  for (auto& [id, open] : s.uploads) {
    const PartFile& part = *open.part;
    if (part.path_text == upload_key && part.size == spec.size && part.chunk_size == spec.chunk_size) {
      res->made.keep();
      open.part->replaces = replaces;
      open.holder = holder;
      open.used = std::chrono::steady_clock::now();
      open.conflict = spec.conflict;
      return ready_reply(id, display, *open.part);
    }
  }
  std::vector<std::string> superseded;
  for (auto it = s.uploads.begin(); it != s.uploads.end();) {
    if (it->second.part->path_text == upload_key) {
      superseded.push_back(it->first);
      it = s.uploads.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& id : superseded) drop_reservations_of(s, id);
  // Uploads being opened by other requests count too: they are about to join.
  // The holder's own share is tested first, so that a holder past it is told
  // so rather than that the table is full.
  const UploadLimits& limits = s.upload_limits;
  if (holder) {
    const auto own =
        std::count_if(s.uploads.begin(), s.uploads.end(),
                      [&](const auto& entry) { return entry.second.holder == holder; }) +
        std::count_if(s.opening.begin(), s.opening.end(), [&](const auto& entry) { return entry.second == holder; });
    if (static_cast<std::size_t>(own) >= limits.max_per_holder)
      return Error{ErrorCode::BadRequest, std::string("too many unfinished uploads for this ") +
                                              (holder->kind == UploadHolder::Kind::Device ? "device" : "token") +
                                              " (at most " + std::to_string(limits.max_per_holder) + ")"};
  }
  if (s.uploads.size() + s.opening.size() >= limits.max_open)
    return Error{ErrorCode::BadRequest,
                 "too many unfinished uploads in all (at most " + std::to_string(limits.max_open) + ")"};
  s.opening.emplace(open_key, holder);
  u.unlock();
  auto part = part_open(res->parent.get(), name, upload_key, spec.size, spec.chunk_size, spec.mtime_ms, spec.delta);
  u.lock();
  s.opening.erase(open_key);
  s.opened_cv.notify_all();
  if (!part) return io_error_reply(part.error());
  (*part)->replaces = replaces;
  res->made.keep();
  std::string id = new_upload_id();
  s.uploads[id] = OpenUpload{*part, open_key, holder, std::chrono::steady_clock::now(), spec.conflict};
  if (case_insensitive) {
    std::lock_guard rl(s.reservations_mu);
    s.reservations[folded_key] = {exact_key, id};
  }
  return ready_reply(id, display, **part);
}

// Ends an upload: out of the tables, its partial file and log removed.
void drop_upload(FileServer& s, const std::string& id) {
  {
    std::lock_guard u(s.uploads_mu);
    auto it = s.uploads.find(id);
    if (it != s.uploads.end()) {
      part_discard(*it->second.part);
      s.uploads.erase(it);
    }
  }
  drop_reservations_of(s, id);
}

constexpr std::size_t kDroppedForSpaceKept = 32;

tr::base::Result<PartPtr, Error> lookup(FileServer& s, const std::string& id) {
  std::lock_guard lock(s.uploads_mu);
  auto it = s.uploads.find(id);
  if (it == s.uploads.end()) {
    for (const auto& [dropped, said] : s.dropped_for_space)
      if (dropped == id) return Err{Error{ErrorCode::Io, said}};
    return Err{Error{ErrorCode::NotFound, "unknown upload id (restart the file)"}};
  }
  it->second.used = std::chrono::steady_clock::now();
  return it->second.part;
}

Msg do_put_chunk(FileServer& s, const PutChunk& r, tr::base::ByteView payload) {
  if (!s.perms.write) return forbidden("write here");
  auto part = lookup(s, r.upload_id);
  if (!part) return part.error();
  auto put = part_put_chunk(**part, r.index, r.hash, payload);
  if (!put) {
    const ChunkError& e = put.error();
    switch (e.kind) {
      case ChunkError::Kind::OutOfRange: return Error{ErrorCode::BadRequest, e.message()};
      case ChunkError::Kind::HashMismatch: return Error{ErrorCode::HashMismatch, e.message()};
      case ChunkError::Kind::Io:
        if (is_out_of_space(e.io)) {
          // Kept for a resume, the partial file would go on filling the disk
          // that stopped it, unseen: the upload goes, and its sender is told.
          Error reply = io_error_reply(e.io);
          reply.message += kSpaceGivenBack;
          {
            std::lock_guard u(s.uploads_mu);
            s.dropped_for_space.emplace_back(r.upload_id, reply.message);
            if (s.dropped_for_space.size() > kDroppedForSpaceKept) s.dropped_for_space.pop_front();
          }
          drop_upload(s, r.upload_id);
          return reply;
        }
        return io_error_reply(e.io);
    }
  }
  return ChunkAck{r.index};
}

Msg do_put_flush(FileServer& s, const PutFlush& r) {
  if (!s.perms.write) return forbidden("write here");
  auto part = lookup(s, r.upload_id);
  if (!part) return part.error();
  if (auto f = part_log_flush(**part); !f) return io_error_reply(f.error());
  return Ok{};
}

Msg do_cdc_offer(FileServer& s, const CdcOffer& r) {
  if (!s.perms.write) return forbidden("write here");
  auto part = lookup(s, r.upload_id);
  if (!part) return part.error();
  if (!cdc_params_ok(r.params)) return Error{ErrorCode::BadRequest, "bad CDC parameters"};
  if (auto problem = cdc_offer_problem(r.chunks, r.params, (*part)->size))
    return Error{ErrorCode::BadRequest, *problem};
  std::uint64_t reused = 0;
  int fd = ::openat((*part)->folder_fd.get(), (*part)->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd src(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      auto reader = buf_reader_1mib(fd);
      auto own = cdc_chunks(reader, r.params);
      if (!own) return io_error_reply(own.error());
      auto copied = part_apply_reuse(**part, cdc_reuse_plan(r.chunks, *own));
      if (!copied) return io_error_reply(copied.error());
      reused = *copied;
    }
  }
  CdcHave out{part_have_list(**part), reused};
  fit_have(out.have, 200);
  return out;
}

Msg do_put_commit(FileServer& s, const PutCommit& r) {
  if (!s.perms.write) return forbidden("write here");
  std::shared_ptr<CommitSlot> slot;
  {
    std::lock_guard lock(s.commits_mu);
    auto& sl = s.commits[r.upload_id];
    if (!sl) sl = std::make_shared<CommitSlot>();
    slot = sl;
  }
  std::lock_guard slot_lock(slot->mu);
  if (slot->reply) return *slot->reply;
  auto found = lookup(s, r.upload_id);
  if (!found) return found.error();
  PartPtr part = std::move(*found);
  auto bad = part_verify(*part, r.hashes, r.verify == VerifyMode::Full);
  if (!bad) return io_error_reply(bad.error());
  if (!bad->empty()) {
    // Within one frame: the peer sends the listed chunks, commits again and
    // learns the rest then.
    if (bad->size() > kMaxBadListed) bad->resize(kMaxBadListed);
    return Committed{"", std::move(*bad), ""};
  }
  // Remember the entry and its reservation so that a busy commit can put
  // them back.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> reserved;
  OpenUpload entry;
  {
    std::lock_guard u(s.uploads_mu);
    auto it = s.uploads.find(r.upload_id);
    if (it == s.uploads.end()) return Error{ErrorCode::NotFound, "already committed"};
    entry = std::move(it->second);
    s.uploads.erase(it);
  }
  {
    std::lock_guard rl(s.reservations_mu);
    for (auto it = s.reservations.begin(); it != s.reservations.end();) {
      if (it->second.second == r.upload_id) {
        reserved.emplace_back(it->first, it->second);
        it = s.reservations.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto deadline = std::chrono::steady_clock::now() + s.commit_wait;
  entry.part.reset();
  while (part.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard u(s.uploads_mu);
      entry.part = part;
      entry.used = std::chrono::steady_clock::now();
      s.uploads[r.upload_id] = std::move(entry);
      std::lock_guard rl(s.reservations_mu);
      for (auto& [k, v] : reserved) s.reservations[k] = v;
      return Error{ErrorCode::Io, "upload still busy; retry the commit"};
    }
    std::this_thread::sleep_for(kCommitPoll);
  }
  // Skip and rename hold where the file is written: a file that took the
  // name since "putBegin" is kept (a placeholder is there to be replaced).
  const ConflictPolicy conflict = s.placeholders.contains(part->path_text) ? ConflictPolicy::Overwrite : entry.conflict;
  const bool keep = conflict == ConflictPolicy::Skip || conflict == ConflictPolicy::Rename;
  std::string renamed;
  auto done = part_commit(*part, keep ? CommitMode::KeepExisting : CommitMode::Replace);
  while (!done && done.error().kind == IoKind::AlreadyExists && conflict == ConflictPolicy::Rename) {
    auto free = free_name(part->folder_fd.get(), part->name);
    if (!free) break;
    part->name = std::move(*free);
    renamed = part->name;
    done = part_commit(*part, CommitMode::KeepExisting);
  }
  if (!done && done.error().kind == IoKind::AlreadyExists && conflict == ConflictPolicy::Skip) {
    part_discard(*part);
    const std::string display = part->path_text.substr(part->path_text.find('/') + 1);
    slot->reply = Error{ErrorCode::Exists, display + " already exists"};
    return *slot->reply;
  }
  if (!done) return io_error_reply(done.error());
  if (!done->placed) {
    // The destination is no longer what the uploader saw: it stays.
    slot->reply = Error{ErrorCode::Exists, std::string(kRemoteChangedInTransfer)};
    return *slot->reply;
  }
  std::string path;
  if (!renamed.empty()) {
    // The folder's path within the shared folder, and the name it was given.
    const std::string display = part->path_text.substr(part->path_text.find('/') + 1);
    const auto slash = display.rfind('/');
    path = slash == std::string::npos ? renamed : display.substr(0, slash + 1) + renamed;
  }
  Committed c{path, {}, done->root_hash};
  slot->reply = c;
  return c;
}

Msg do_put_abort(FileServer& s, const PutAbort& r) {
  if (!s.perms.write) return forbidden("write here");
  drop_upload(s, r.upload_id);
  return Ok{};
}

Msg do_get_chunk(FileServer& s, const GetChunk& r, tr::base::Bytes& out) {
  if (!s.perms.read) return forbidden("download");
  auto res = resolve_entry(s, r.root, r.path, true, false);
  if (!res) return res.error();
  int fd = ::openat(res->parent.get(), res->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return path_error_reply({PathError::Kind::SymlinkDenied, r.path});
    return io_error_reply(errno_error(e));
  }
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error_reply(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return Error{ErrorCode::BadRequest, "not a file"};
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::int64_t mtime = mtime_ms_of(st);
  std::uint32_t c = std::clamp(r.chunk_size, kMinChunk, kMaxChunk);
  std::uint64_t offset = std::uint64_t{r.index} * c;
  std::uint64_t len = offset >= size ? 0 : std::min<std::uint64_t>(c, size - offset);
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return io_error_reply(errno_error(errno));
    }
    if (n == 0) {
      out.clear();
      return io_error_reply(FileIoError{IoKind::UnexpectedEof, "file shrank while it was read"});
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hash = tr::base::blake3_hex(out);
  if (r.have && *r.have == hash) {
    return ChunkSame{r.index, size, mtime, file_identity(st)};
  }
  return ChunkData{r.index, hash, size, mtime, file_identity(st)};
}

std::vector<RootInfo> root_infos(const FileServer& s) {
  std::vector<RootInfo> out;
  for (const auto& r : s.roots) out.push_back({r.id, r.label, s.perms.write && r.writable});
  return out;
}

bool token_matches(const FileServer& s, const std::string& token) {
  auto a = tr::base::blake3(tr::base::as_bytes(token));
  auto b = tr::base::blake3(tr::base::as_bytes(s.token));
  return tr::base::constant_time_equal(a, b);
}

}  // namespace

UploadHolder token_holder(std::string_view token) {
  return UploadHolder{UploadHolder::Kind::Token, tr::base::blake3(tr::base::as_bytes(token))};
}

UploadHolder device_holder(std::string_view device_id) {
  return UploadHolder{UploadHolder::Kind::Device, tr::base::blake3(tr::base::as_bytes(device_id))};
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

Error io_error_reply(const FileIoError& e) {
  switch (e.kind) {
    case IoKind::NotFound: return Error{ErrorCode::NotFound, e.text};
    case IoKind::PermissionDenied: return Error{ErrorCode::Forbidden, e.text};
    case IoKind::AlreadyExists: return Error{ErrorCode::Exists, e.text};
    default: return Error{ErrorCode::Io, e.text};
  }
}

void expire_idle_uploads(FileServer& s) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, OpenUpload>> expired;
  {
    std::lock_guard u(s.uploads_mu);
    for (auto it = s.uploads.begin(); it != s.uploads.end();) {
      // A part some request still holds (a lane inside a chunk, a commit
      // waiting) is not idle, whatever its time says.
      if (it->second.part.use_count() == 1 && now - it->second.used >= s.upload_limits.idle &&
          !s.opening.contains(it->second.open_key)) {
        // A "putBegin" of the same file waits until the log below is
        // written, then resumes from it.
        s.opening.emplace(it->second.open_key, std::nullopt);
        expired.emplace_back(it->first, std::move(it->second));
        it = s.uploads.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (expired.empty()) return;
  for (auto& [id, entry] : expired) {
    drop_reservations_of(s, id);
    // Chunks stored since the last flush are logged, so a resume keeps them.
    (void)part_log_flush(*entry.part);
    entry.part.reset();
  }
  std::lock_guard u(s.uploads_mu);
  for (const auto& [id, entry] : expired) s.opening.erase(entry.open_key);
  s.opened_cv.notify_all();
}

std::shared_ptr<FileServer> probe_case_sensitivity(FileServerConfig config) {
  auto s = std::make_shared<FileServer>();
  s->roots = std::move(config.roots);
  s->token = std::move(config.token);
  s->perms = config.perms;
  s->symlinks = config.symlinks;
  for (const auto& r : s->roots) {
    int fd = ::open(r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      s->unopened.emplace(r.id, errno_error(errno));
      continue;
    }
    auto handle = std::make_shared<UniqueFd>(fd);
    std::string probe =
        ".tr-case-probe-" + std::to_string(::getpid()) + "-" + std::to_string(g_probe_counter.fetch_add(1));
    bool insensitive = true;
    int pf = ::openat(fd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (pf >= 0) {
      ::close(pf);
      std::string other = probe;
      for (auto& ch : other)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      struct stat st {};
      insensitive = ::fstatat(fd, other.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      (void)::unlinkat(fd, probe.c_str(), 0);
    }
    s->folders[r.id] = handle;
    s->case_flags[r.id] = insensitive;
  }
  return s;
}

Msg handle_files_request(FileServer& s, const Msg& req, tr::base::ByteView payload, tr::base::Bytes& out,
                         const std::optional<UploadHolder>& holder) {
  return std::visit(
      [&](const auto& m) -> Msg {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) {
          return Error{ErrorCode::BadRequest, "already authenticated"};
        } else if constexpr (std::is_same_v<T, Roots>) {
          return RootsOk{root_infos(s)};
        } else if constexpr (std::is_same_v<T, List>) {
          return do_list(s, m);
        } else if constexpr (std::is_same_v<T, Tree>) {
          if (!s.perms.read) return forbidden("browse");
          return walk(s, m.root, m.path, m.max_entries, nullptr);
        } else if constexpr (std::is_same_v<T, Search>) {
          if (!s.perms.read) return forbidden("search");
          std::string q = unicode_lower(m.query);
          return walk(s, m.root, m.path, m.max_results, &q);
        } else if constexpr (std::is_same_v<T, Stat>) {
          return do_stat(s, m);
        } else if constexpr (std::is_same_v<T, Mkdir>) {
          return do_mkdir(s, m);
        } else if constexpr (std::is_same_v<T, Rename>) {
          return do_rename(s, m);
        } else if constexpr (std::is_same_v<T, Delete>) {
          return do_delete(s, m);
        } else if constexpr (std::is_same_v<T, PutBegin>) {
          expire_idle_uploads(s);
          return do_put_begin(s, m, holder);
        } else if constexpr (std::is_same_v<T, PutChunk>) {
          return do_put_chunk(s, m, payload);
        } else if constexpr (std::is_same_v<T, PutFlush>) {
          return do_put_flush(s, m);
        } else if constexpr (std::is_same_v<T, CdcOffer>) {
          return do_cdc_offer(s, m);
        } else if constexpr (std::is_same_v<T, PutCommit>) {
          return do_put_commit(s, m);
        } else if constexpr (std::is_same_v<T, PutAbort>) {
          return do_put_abort(s, m);
        } else if constexpr (std::is_same_v<T, GetChunk>) {
          return do_get_chunk(s, m, out);
        } else {
          return Error{ErrorCode::BadRequest, "not a request"};
        }
      },
      req);
}

std::string trace_line(const Msg& m) {
  if (const auto* h = std::get_if<Hello>(&m)) return msg_debug_fmt(Hello{h->version, "<redacted>"});
  return msg_debug_fmt(m);
}

namespace {

IoResult serve_conn(const std::shared_ptr<FileServer>& server, ByteStream& s, const HelloTokenCheck& token_ok,
                    const std::function<bool()>& on_hello) {
  tr::base::Bytes request_payload;
  // Until the token is shown, a frame can hold a hello and nothing larger.
  auto first = read_frame(s, request_payload, kHelloFrameLimits);
  if (!first) return Err{std::move(first).error()};
  const auto* hello = std::get_if<Hello>(&*first);
  const std::optional<UploadHolder> holder =
      hello && hello->version == kProtocolVersion ? token_ok(hello->token) : std::nullopt;
  if (!holder) return write_frame(s, Error{ErrorCode::Unauthorized, "bad session token or version"});
  if (on_hello && !on_hello()) return {};
  if (auto w = write_frame(s, HelloOk{kProtocolVersion, server->perms, root_infos(*server)}); !w) return w;
  tr::base::Bytes response_payload;
  response_payload.reserve(kResponseBufferBytes);
  for (;;) {
    // The buffer keeps its size between requests: a chunk of the same size
    // as the last one is read in without first zeroing 4 MiB.
    auto req = read_frame(s, request_payload);
    if (!req) {
      auto kind = req.error().kind;
      if (kind == IoKind::ConnectionReset || kind == IoKind::UnexpectedEof) return {};
      return Err{std::move(req).error()};
    }
    if (trace_enabled()) {
      std::string line = "srv <- " + take_chars(trace_line(*req), 160) + "\n";
      (void)!::write(2, line.data(), line.size());
    }
    Msg reply = handle_files_request(*server, *req, request_payload, response_payload, holder);
    const tr::base::ByteView payload =
        std::holds_alternative<ChunkData>(reply) ? tr::base::ByteView(response_payload) : tr::base::ByteView();
    if (auto w = write_frame(s, reply, payload); !w) return w;
  }
}

}  // namespace

IoResult serve_files_conn(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                          const std::function<bool()>& on_hello) {
  return serve_conn(
      server, *stream,
      [&server](const std::string& token) -> std::optional<UploadHolder> {
        if (!token_matches(*server, token)) return std::nullopt;
        return token_holder(token);
      },
      on_hello);
}

IoResult serve_files_conn_admitted(std::shared_ptr<FileServer> server, std::unique_ptr<ByteStream> stream,
                                   const HelloTokenCheck& admit) {
  if (!admit) return {};  // nothing to let it in: closed unanswered
  return serve_conn(server, *stream, admit, {});
}

}  // namespace tr::files
