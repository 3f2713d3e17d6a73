#pragma once
// The capability-based file-system layer: every name is resolved relative to
// an open folder descriptor and never outside it. Opening uses openat2 with
// RESOLVE_BENEATH (plus RESOLVE_NO_SYMLINKS where links are denied); where the
// kernel lacks openat2, each component is opened in turn with O_NOFOLLOW.
// Every other call is an *at call on a parent descriptor and a single name.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/unique_fd.hpp"

namespace tr::files {

template <class T>
using FsResult = tr::base::Result<T, FileIoError>;

struct BeneathOpts {
  int flags = 0;             // O_RDONLY, O_RDWR, O_CREAT, O_EXCL, O_DIRECTORY, O_APPEND ...
  mode_t mode = 0666;        // for O_CREAT
  bool no_symlinks = false;  // refuse any symbolic link on the way (ELOOP)
};

// Opens `rel` ("." for the folder itself; components joined by "/") beneath
// `dir`. An attempt to leave the folder fails with EXDEV.
FsResult<UniqueFd> open_beneath(int dir, std::string_view rel, const BeneathOpts& opts);

// Uses the component-by-component walk even where openat2 exists, so that
// tests cover both resolvers.
void use_component_walk(bool on);

// Metadata of `name` (one component) in `dir`, without following a final link.
FsResult<struct stat> stat_at(int dir, const std::string& name);

class MadeFolders;
// Creates each missing folder of `components` beneath `dir` and opens the last.
// A failure on the way removes again what this call made; on success, what it
// made goes to `made` (to be undone or kept by the caller) or stays.
FsResult<UniqueFd> make_dirs_beneath(int dir, const std::vector<std::string>& components, bool no_symlinks,
                                     MadeFolders* made = nullptr);

// The folders one make_dirs_beneath call created, so that a request that
// fails later takes them away again. Unless kept, they are removed when this
// goes: deepest first, each only while it is still empty and still where it
// was made. Walking up uses "..", checked against each folder's identity, so
// any depth costs two descriptors.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(MadeFolders&& other) noexcept;
  MadeFolders& operator=(MadeFolders&& other) noexcept;
  ~MadeFolders() { undo(); }

  // The request succeeded: the folders stay.
  void keep();
  // Removes what was made now (nothing after keep()).
  void undo();
  bool any() const { return active_ && (first_made_ < levels_.size() || !made_unopened_.empty()); }

 private:
  friend FsResult<UniqueFd> make_dirs_beneath(int, const std::vector<std::string>&, bool, MadeFolders*);
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  bool active_ = false;
  UniqueFd base_;               // the folder the chain starts in
  std::vector<Level> levels_;   // the chain's folders, top first, down to the deepest opened
  std::size_t first_made_ = 0;  // index of the first one this call created
  UniqueFd deepest_;            // levels_.back(), open
  std::string made_unopened_;   // made below the deepest but never opened
};

// Removes a folder and everything in it, never following a link. Holds a few
// descriptors at any depth: it goes back up through "..", checked against
// each folder's identity (a folder moved meanwhile ends it with an error).
FsResult<void> remove_tree_at(int dir, const std::string& name);

// Names in a folder (without "." and ".."), in directory order.
FsResult<std::vector<std::string>> read_dir(int dir);

// The same names one at a time: a folder of any size costs one buffer.
class DirReader {
 public:
  // Reads `dir` through a descriptor of its own; `dir` stays the caller's.
  static FsResult<DirReader> open(int dir);
  DirReader(DirReader&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  DirReader& operator=(DirReader&& other) noexcept;
  ~DirReader();
  // The next name; nothing once all were read.
  FsResult<std::optional<std::string>> next();

 private:
  explicit DirReader(void* d) : d_(d) {}
  void* d_ = nullptr;  // DIR*
};

// fsync with retry on EINTR.
FsResult<void> sync_fd(int fd);
// fdatasync with retry on EINTR: the bytes and what reading them back needs
// (the length), without the other metadata.
FsResult<void> datasync_fd(int fd);

}  // namespace tr::files
