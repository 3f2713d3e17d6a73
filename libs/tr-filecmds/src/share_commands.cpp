// The shared folders of this computer and browsing its own folders:
// files_state, files_save_settings, files_local_roots, files_add_root,
// files_remove_root, files_list_local, files_local_places.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "commands.hpp"
#include "tr/base/utf8.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/ipc/args.hpp"

namespace tr::filecmds {
namespace {

namespace fs = std::filesystem;

// Every change runs under the FilesState lock; a replaced service is handed
// out here and dropped by the caller after the lock is released, which
// closes its listener and its connections (a revoked share stops at once).
base::Result<void, std::string> apply_folders(FilesState& state, std::optional<FileService>& retired) {
  // The new service starts before the old one is touched, so a failed start leaves the running
  // service in state.service. The caller holds state.mu and has already put the wanted folders
  // into state.settings.
  auto started = start_file_service(state.settings);
  if (!started) return base::Err{started.error().text};
  retired = std::exchange(state.service, std::move(*started));
  return {};
}

// Writes the settings as they stand in memory, so the caller changes state.settings first and
// holds state.mu across both steps.
base::Result<void, std::string> save(FilesState& state) {
  if (auto saved = files::save_files_settings(state.settings_path, state.settings); !saved) {
    return base::Err{saved.error().text};
  }
  return {};
}

// Takes no lock itself: the commands that end with this answer already hold state.mu.
base::Json local_roots_json(const FilesState& state) {
  return root_infos_json(files::local_root_infos(state.settings));
}

// Tells files_save_settings whether the served folders moved. Order counts, so the same two
// folders swapped are a difference. Folders are compared as paths rather than as text, which makes
// "/a//b" equal to "/a/b".
bool same_folders(const std::vector<files::Root>& a, const std::vector<files::Root>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || fs::path(a[i].dir) != fs::path(b[i].dir)) return false;
  }
  return true;
}

// HOME wins over USERPROFILE, and "/" stands in when neither is set.
std::string home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(name)) return v;
  }
  return "/";
}

// stat follows links, so a link to a folder counts as one; a path that is missing or cannot be
// reached is simply not a folder.
bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The lock covers the whole write-out, so a save running at the same time cannot be seen half
// done.
FilesResult files_state(FilesState& state, const Args&) {
  std::lock_guard lock(state.mu);
  return files::write_files_settings(state.settings);
}

// Parsing and normalizing need no shared state and happen before the lock. The service is replaced
// only when folders, permissions or link handling differ, since replacing it closes its
// connections; a change to, say, max_active alone leaves them open.
FilesResult files_save_settings(FilesState& state, const Args& args) {
  auto read = files::files_settings_from_json(args.at(0));
  if (!read) return base::Err{ipc::invalid_args_text("settings", "files_save_settings", read.error().text)};
  files::FilesSettings next = files::normalize_files_settings(std::move(*read));
  std::optional<FileService> retired;  // dropped after the lock
  std::lock_guard lock(state.mu);
  const bool changed = !same_folders(next.roots, state.settings.roots) || next.perms != state.settings.perms ||
                       next.symlinks != state.settings.symlinks;
  if (changed) {
    // Started from `next` while state.settings still holds the old values: a failure returns with
    // both the settings and the running service unchanged.
    auto started = start_file_service(next);
    if (!started) return base::Err{started.error().text};
    retired = std::exchange(state.service, std::move(*started));
  }
  state.settings = next;
  if (state.peer_queues) {
    for (auto& [id, queue] : state.queues) {
      // A limit of 0 becomes 1, the same floor peer_connect gives a new queue.
      state.peer_queues->set_max_active(*queue, std::max<std::uint64_t>(next.max_active, 1));
    }
  }
  if (auto saved = save(state); !saved) return base::Err{saved.error()};
  // The caller gets the normalized settings back, which can differ from what it sent.
  return files::write_files_settings(next);
}

FilesResult files_local_roots(FilesState& state, const Args&) {
  std::lock_guard lock(state.mu);
  return local_roots_json(state);
}

// Everything that can refuse the folder (resolving, opening, the access check) comes before the
// settings are changed; only then is the root added, the service replaced and the file written.
FilesResult files_add_root(FilesState& state, const Args& args) {
  const std::string& dir = text_arg(args, 0);
  const bool writable = bool_arg(args, 1);
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the lock
  // is released first and the old service closes after it.
  std::optional<FileService> retired;
  std::lock_guard lock(state.mu);
  std::error_code ec;
  // Resolves links and dots and fails for a folder that does not exist. Two spellings of one
  // folder give the same path here, which the duplicate check below relies on.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return base::Err{dir + ": " + files::errno_error(ec.value()).text};
  for (const auto& r : state.settings.roots) {
    // A folder already shared is a success: the list is returned as it stands, with no restart and
    // no save.
    if (fs::path(r.dir) == canonical) return local_roots_json(state);
  }
  // Only a path such as "/" has no file name; it gets the id "root". Otherwise "My Photos" gives
  // the id "my-photos" and keeps "My Photos" as its label.
  const std::string name = canonical.has_filename() ? base::utf8_lossy(canonical.filename().string()) : "";
  std::string base_id = name.empty() ? "root" : files::unicode_lower(name);
  std::replace(base_id.begin(), base_id.end(), ' ', '-');
  auto taken = [&](const std::string& id) {
    return std::any_of(state.settings.roots.begin(), state.settings.roots.end(),
                       [&](const files::Root& r) { return r.id == id; });
  };
  std::string id = base_id;
  // Numbering starts at 2: with "my-photos" taken the next is "my-photos-2", then "my-photos-3".
  // Ids must stay unique because files_remove_root erases by id.
  for (std::uint64_t n = 2; taken(id); ++n) id = base_id + "-" + std::to_string(n);
  const std::string label = name.empty() ? id : name;
  auto root = files::open_root(id, label, canonical, writable);
  if (!root) return base::Err{root.error().text};
  // A folder this program may not list and enter would be offered to others
  // and then fail them.
  if (::faccessat(AT_FDCWD, canonical.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
    return base::Err{dir + ": " + files::errno_error(errno).text};
  // Must come before apply_folders, which builds the new service from state.settings.
  state.settings.roots.push_back(std::move(*root));
  if (auto applied = apply_folders(state, retired); !applied) return base::Err{applied.error()};
  if (auto saved = save(state); !saved) return base::Err{saved.error()};
  return local_roots_json(state);
}

// An id nobody has removes nothing and is no error, yet the service is still replaced and the
// settings written.
FilesResult files_remove_root(FilesState& state, const Args& args) {
  const std::string& id = text_arg(args, 0);
  std::optional<FileService> retired;
  std::lock_guard lock(state.mu);
  std::erase_if(state.settings.roots, [&](const files::Root& r) { return r.id == id; });
  if (auto applied = apply_folders(state, retired); !applied) return base::Err{applied.error()};
  if (auto saved = save(state); !saved) return base::Err{saved.error()};
  return local_roots_json(state);
}

// Works on the local disk alone, without FilesState or its lock. An empty argument means the home
// folder.
FilesResult files_list_local(const Args& args) {
  std::string folder = text_arg(args, 0);
  if (folder.empty()) folder = home_folder();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return base::Err{folder + ": " + files::errno_error(errno).text};
  // The lowercased name is worked out once per entry instead of in each comparison of the sort.
  struct Item {
    files::FileEntry entry;
    std::string key;
  };
  std::vector<Item> items;
  // This descriptor belongs to `d` and is closed with it by closedir; it must not be closed on its
  // own.
  const int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;  // the end, or a read error: what was read so far is kept
    const std::string raw = ent->d_name;
    if (raw == "." || raw == "..") continue;
    struct stat st {};
    // An entry that vanished since it was read is passed over. Links are not followed, so a link
    // is listed as a link, even one that leads to a folder.
    if (::fstatat(dfd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    files::FileEntry e;
    // The raw bytes were needed to find the entry on disk; the answer is JSON and needs valid
    // UTF-8.
    e.name = base::utf8_lossy(raw);
    e.path = base::utf8_lossy((fs::path(folder) / raw).string());
    if (S_ISDIR(st.st_mode)) {
      e.kind = files::EntryKind::Dir;
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = files::EntryKind::Symlink;
    } else {
      // Everything that is neither folder nor link lands here, devices and sockets included, and
      // only this kind gets a size.
      e.kind = files::EntryKind::File;
      e.size = static_cast<std::uint64_t>(st.st_size);
    }
    e.mtime_ms = files::mtime_ms_of(st);
    items.push_back(Item{std::move(e), files::unicode_lower(base::utf8_lossy(raw))});
  }
  ::closedir(d);
  // Folders first, then by lowercased name; links sort among the files. Names that differ only in
  // case, such as "A" and "a", have equal keys and keep the order they were read in.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const bool da = a.entry.kind == files::EntryKind::Dir, db = b.entry.kind == files::EntryKind::Dir;
    if (da != db) return da;
    return a.key < b.key;
  });
  base::Json out = base::Json::array();
  for (const auto& i : items) out.push_back(entry_json(i.entry));
  return out;
}

// Each place uses its full path as its id. Home and "/" are listed unchecked, the three named
// folders only when they exist.
FilesResult files_local_places(const Args&) {
  const std::string home = home_folder();
  base::Json out = base::Json::array();
  auto place = [&](const std::string& id, const std::string& label, bool writable) {
    base::Json o = base::Json::object();
    o["id"] = id;
    o["label"] = label;
    o["writable"] = writable;
    out.push_back(std::move(o));
  };
  place(home, "Home", true);
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    const fs::path p = fs::path(home) / name;
    if (is_folder(p)) place(p.string(), name, true);
  }
  place("/", "/", false);
  return out;
}

}  // namespace tr::filecmds
