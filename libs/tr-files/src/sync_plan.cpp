#include "tr/files/sync_plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "tr/files/path_safety.hpp"

namespace tr::files {
namespace {

namespace R = sync_reason;

std::uint64_t mtime_gap(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

bool same_state(std::uint64_t size_a, std::int64_t mtime_a, std::uint64_t size_b, std::int64_t mtime_b,
                std::uint64_t tol) {
  return size_a == size_b && mtime_gap(mtime_a, mtime_b) <= tol;
}

// a is later than b by more than the tolerance.
bool newer_beyond(std::int64_t a, std::int64_t b, std::uint64_t tol) { return a > b && mtime_gap(a, b) > tol; }

int action_rank(SyncAction a) {
  switch (a) {
    case SyncAction::MkdirLocal:
    case SyncAction::MkdirRemote: return 0;
    case SyncAction::Upload:
    case SyncAction::Download: return 1;
    case SyncAction::DeleteLocal:
    case SyncAction::DeleteRemote: return 2;
  }
  return 3;
}

std::size_t segments(std::string_view p) { return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1; }

// The paths nothing is planned for, at or below: folders one side could not
// read, and names that are a file on one side and a folder on the other.
// Only the uppermost of nested ones is said.
class LeftOut {
 public:
  explicit LeftOut(const CompareInput& in) {
    for (const auto& p : in.local_unreadable) found_.emplace(p, R::kUnreadableHere);
    for (const auto& p : in.remote_unreadable) found_.emplace(p, R::kUnreadableRemote);
    for (const auto& [path, l] : in.local) {
      auto r = in.remote.find(path);
      if (r != in.remote.end() && l.folder != r->second.folder)
        found_.emplace(path, l.folder ? R::kFolderHereFileRemote : R::kFileHereFolderRemote);
    }
    for (auto it = found_.begin(); it != found_.end();) {
      if (below_found(it->first, false))
        it = found_.erase(it);
      else
        ++it;
    }
  }

  bool covers(std::string_view path) const { return !found_.empty() && below_found(path, true); }

  std::vector<SyncNote> notes() const {
    std::vector<SyncNote> out;
    for (const auto& [path, reason] : found_) out.push_back(SyncNote{path, std::string(reason)});
    return out;
  }

 private:
  // Whether the path (when `itself`) or one of the folders above it was found.
  bool below_found(std::string_view path, bool itself) const {
    if (itself && found_.count(std::string(path)) != 0) return true;
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (found_.count(std::string(path.substr(0, slash))) != 0) return true;
    }
    return false;
  }

  std::map<std::string, std::string_view> found_;
};

}  // namespace

bool still_as_seen(const SyncEntry& seen, const SyncEntry& now) {
  return seen.folder == now.folder && seen.size == now.size && seen.mtime_ms == now.mtime_ms &&
         (!seen.identity || seen.identity == now.identity);
}

std::string_view wire_name(SyncMode m) { return m == SyncMode::TwoWay ? "twoWay" : "oneWay"; }

std::string_view wire_name(SyncAction a) {
  switch (a) {
    case SyncAction::Upload: return "upload";
    case SyncAction::Download: return "download";
    case SyncAction::MkdirLocal: return "mkdirLocal";
    case SyncAction::MkdirRemote: return "mkdirRemote";
    case SyncAction::DeleteLocal: return "deleteLocal";
    case SyncAction::DeleteRemote: return "deleteRemote";
  }
  return "?";
}

PlanBody compare_trees(const CompareInput& in, const CompareRules& rules) {
  const std::uint64_t tol = rules.tolerance_ms;
  PlanBody out;
  auto add = [&](SyncAction a, const std::string& path, std::uint64_t bytes, std::string_view reason) {
    out.items.push_back(SyncItem{a, path, bytes, std::string(reason)});
    if (a == SyncAction::Upload) out.upload_bytes += bytes;
    if (a == SyncAction::Download) out.download_bytes += bytes;
  };
  auto base_of = [&](const std::string& path) -> const BaselineEntry* {
    if (!in.baseline) return nullptr;
    auto it = in.baseline->find(path);
    return it == in.baseline->end() ? nullptr : &it->second;
  };
  const LeftOut left_out(in);
  out.notes = left_out.notes();

  // Pass 1: what this computer has.
  for (const auto& [path, l] : in.local) {
    if (left_out.covers(path)) continue;
    auto r = in.remote.find(path);
    if (r != in.remote.end()) {
      const SyncEntry& re = r->second;
      if (l.folder || re.folder) continue;  // two folders: nothing to do
      if (same_state(l.size, l.mtime_ms, re.size, re.mtime_ms, tol)) {
        ++out.unchanged;
        continue;
      }
      if (!rules.two_way) {
        add(SyncAction::Upload, path, l.size, R::kDiffers);
        continue;
      }
      if (newer_beyond(l.mtime_ms, re.mtime_ms, tol)) {
        add(SyncAction::Upload, path, l.size, R::kLocalNewer);
      } else if (newer_beyond(re.mtime_ms, l.mtime_ms, tol)) {
        add(SyncAction::Download, path, re.size, R::kRemoteNewer);
      } else if (const BaselineEntry* b = base_of(path)) {
        // The times cannot tell which is newer; the side that still looks as
        // it did after the last sync is the one that did not change.
        bool local_kept = same_state(l.size, l.mtime_ms, b->local_size, b->local_mtime_ms, tol);
        bool remote_kept = same_state(re.size, re.mtime_ms, b->remote_size, b->remote_mtime_ms, tol);
        if (local_kept && !remote_kept) add(SyncAction::Download, path, re.size, R::kRemoteNewer);
        if (remote_kept && !local_kept) add(SyncAction::Upload, path, l.size, R::kLocalNewer);
      }
      // Otherwise both sides changed at nearly the same moment: each copy may
      // be the only one of an edit, so neither overwrites the other.
      continue;
    }
    if (l.folder) {
      add(SyncAction::MkdirRemote, path, 0, R::kFolderMissingRemote);
      continue;
    }
    // A file the remote lacks. In two-way mode with deletions it was deleted
    // there only when both sides had it at the last sync, the remote listing
    // is complete, and it has not changed here since; else it is new here.
    if (rules.two_way && rules.delete_extras && !in.remote_partial) {
      const BaselineEntry* b = base_of(path);
      if (b && same_state(l.size, l.mtime_ms, b->local_size, b->local_mtime_ms, tol)) {
        add(SyncAction::DeleteLocal, path, 0, R::kDeletedOnRemote);
        continue;
      }
    }
    add(SyncAction::Upload, path, l.size, R::kNotOnRemote);
  }

  // Pass 2: what only the remote has.
  for (const auto& [path, re] : in.remote) {
    if (in.local.count(path) != 0 || left_out.covers(path)) continue;
    if (re.folder) {
      if (rules.two_way) add(SyncAction::MkdirLocal, path, 0, R::kFolderMissingHere);
      continue;
    }
    if (rules.two_way) {
      add(SyncAction::Download, path, re.size, R::kNotHere);
    } else if (rules.delete_extras && !in.local_partial) {
      add(SyncAction::DeleteRemote, path, 0, R::kNotInLocal);
    }
  }

  sync_item_order(out.items);
  return out;
}

void sync_item_order(std::vector<SyncItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const SyncItem& a, const SyncItem& b) {
    int ra = action_rank(a.action), rb = action_rank(b.action);
    if (ra != rb) return ra < rb;
    std::size_t sa = segments(a.path), sb = segments(b.path);
    if (sa != sb) return sa < sb;
    return a.path < b.path;
  });
}

SyncTree remote_tree_entries(const std::vector<FileEntry>& entries, std::string_view remote_path) {
  std::string prefix;
  if (!remote_path.empty()) {
    std::string_view p = remote_path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    prefix = std::string(p) + "/";
  }
  SyncTree out;
  for (const auto& e : entries) {
    if (e.kind != EntryKind::File && e.kind != EntryKind::Dir) continue;
    if (e.path.size() < prefix.size() || e.path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = e.path.substr(prefix.size());
    auto parts = split_remote_path(rest);
    if (!parts || parts->empty()) continue;
    bool folder = e.kind == EntryKind::Dir;
    // A later duplicate wins.
    out[rest] = SyncEntry{folder ? 0 : e.size, e.mtime_ms, folder, folder ? std::nullopt : e.identity};
  }
  return out;
}

std::vector<std::string> remote_tree_folders(const std::vector<std::string>& paths, std::string_view remote_path) {
  std::vector<FileEntry> folders;
  for (const auto& p : paths) folders.push_back(FileEntry{"", p, EntryKind::Dir, 0, 0, std::nullopt});
  std::vector<std::string> out;
  for (const auto& found : remote_tree_entries(folders, remote_path)) out.push_back(found.first);
  return out;
}

std::string sync_remote_item_path(std::string_view remote_path, std::string_view item_path) {
  if (remote_path.empty()) return std::string(item_path);
  std::string out(remote_path);
  out += '/';
  out += item_path;
  return out;
}

tr::base::Json sync_note_json(const SyncNote& note) {
  tr::base::Json j = tr::base::Json::object();
  j["path"] = note.path;
  j["reason"] = note.reason;
  return j;
}

tr::base::Json sync_item_json(const SyncItem& item) {
  tr::base::Json j = tr::base::Json::object();
  j["action"] = std::string(wire_name(item.action));
  j["path"] = item.path;
  j["bytes"] = item.bytes;
  j["reason"] = item.reason;
  return j;
}

SyncBaseline next_baseline(const SyncBaseline& old, const SyncTree& local, const SyncTree& remote, bool partial,
                           std::uint64_t tolerance_ms, const std::vector<RunOutcome>& outcomes) {
  std::unordered_map<std::string, const RunOutcome*> by_path;
  for (const auto& o : outcomes) {
    if (o.action == SyncAction::MkdirLocal || o.action == SyncAction::MkdirRemote) continue;
    by_path[o.path] = &o;
  }
  SyncBaseline out;
  auto keep_old = [&](const std::string& path) {
    if (auto it = old.find(path); it != old.end()) out[path] = it->second;
  };
  auto settle = [&](const std::string& path, const SyncEntry* l, const SyncEntry* r) {
    auto o = by_path.find(path);
    if (o == by_path.end()) {
      // No item: the pair is in line only where both hold equal files.
      if (l && r && !l->folder && !r->folder && same_state(l->size, l->mtime_ms, r->size, r->mtime_ms, tolerance_ms))
        out[path] = BaselineEntry{l->size, l->mtime_ms, r->size, r->mtime_ms};
      else if (l && r && !l->folder && !r->folder)
        keep_old(path);  // a conflict left alone: the old state still tells who changed
      return;
    }
    const RunOutcome& oc = *o->second;
    if (!oc.succeeded) {
      keep_old(path);
      return;
    }
    switch (oc.action) {
      case SyncAction::Upload:
        // The upload carries the local time over to the remote copy.
        out[path] =
            BaselineEntry{oc.local_after.size, oc.local_after.mtime_ms, oc.local_after.size, oc.local_after.mtime_ms};
        break;
      case SyncAction::Download:
        if (r) out[path] = BaselineEntry{oc.local_after.size, oc.local_after.mtime_ms, r->size, r->mtime_ms};
        break;
      default: break;  // deleted on one side: neither side holds it as a pair any more
    }
  };
  for (const auto& [path, l] : local) {
    auto r = remote.find(path);
    settle(path, &l, r == remote.end() ? nullptr : &r->second);
  }
  for (const auto& [path, r] : remote) {
    if (local.count(path) == 0) settle(path, nullptr, &r);
  }
  if (partial) {
    for (const auto& [path, b] : old) {
      if (local.count(path) == 0 && remote.count(path) == 0) out.emplace(path, b);
    }
  }
  return out;
}

}  // namespace tr::files
