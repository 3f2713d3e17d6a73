#pragma once
// The last-sync baseline of one pair of folders (a folder here, a folder in a
// peer's shared folder), kept in the program's data folder as
// "sync-baselines/{64 hex digits}.json": the SHA-256 of the pair's key names
// the file, and the key is stored inside too so that a collision or a copied
// file is never mistaken for the pair's own. Written atomically, owner-only.
//
// File: {"version":1,"key":"…","files":{"a/b.txt":[localSize,localMtimeMs,
// remoteSize,remoteMtimeMs],…}}

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/files/sync_plan.hpp"

namespace tr::files {

struct BaselineError {
  std::string text;
  const std::string& message() const { return text; }
};

// The identity of a pair: the peer's service address, the shared folder, the
// folder inside it and this computer's folder.
std::string sync_pair_key(std::string_view peer_address, std::string_view root, std::string_view remote_path,
                          const std::filesystem::path& local);

std::string write_baseline_text(std::string_view key, const SyncBaseline& b);
// Strict: the key must match, paths must be clean relative paths, numbers
// must fit. A file that does not read is an error, never an empty baseline.
tr::base::Result<SyncBaseline, BaselineError> read_baseline_text(std::string_view text, std::string_view key);

class BaselineStore {
 public:
  explicit BaselineStore(std::filesystem::path data_dir) : dir_(std::move(data_dir) / "sync-baselines") {}

  // Nothing when the pair was never synced; an error when the file exists but
  // cannot be read (the caller then plans no deletions).
  tr::base::Result<std::optional<SyncBaseline>, BaselineError> load(std::string_view key) const;
  tr::base::Result<void, BaselineError> save(std::string_view key, const SyncBaseline& b) const;

  std::filesystem::path file_for(std::string_view key) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tr::files
