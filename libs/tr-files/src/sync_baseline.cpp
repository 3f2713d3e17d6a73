/*
 * Stores what both sides of a folder pair looked like after a sync, as one JSON file per pair.
 * sync_pair_key builds the pair's identity, whose hash names the file and whose full text is kept
 * inside it. Loading checks that text again and refuses the whole file on the first bad entry, so
 * callers get a complete baseline, an empty optional or an error.
 */
#include "tr/files/sync_baseline.hpp"

#include <cerrno>
#include <limits>

#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json.hpp"
#include "tr/files/path_safety.hpp"

namespace tr::files {
namespace {

using tr::base::Err;
using tr::base::Json;

// Raising this makes read_baseline_text refuse existing files with "unknown version".
constexpr int kBaselineVersion = 1;

BaselineError bad(std::string what) { return BaselineError{"sync baseline unreadable: " + std::move(what)}; }

bool read_u64(const Json& v, std::uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool read_i64(const Json& v, std::int64_t& out) {
  // Unsigned numbers go first because is_number_integer accepts them too; 9223372036854775808
  // would not fit the signed type and is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

}  // namespace

// Different spellings of one pair should give one key, so "docs/" and "docs" match as remote paths
// and the local path is made canonical where possible. Encoding the parts as a JSON array keeps
// their boundaries distinct.
std::string sync_pair_key(std::string_view peer_address, std::string_view root, std::string_view remote_path,
                          const std::filesystem::path& local) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::weakly_canonical(local, ec);
  // Each fallback is weaker than the one before, so a key is still produced when the path cannot
  // be resolved.
  if (ec) abs = std::filesystem::absolute(local, ec);
  if (ec) abs = local;
  std::string rp(remote_path);
  while (!rp.empty() && rp.back() == '/') rp.pop_back();
  Json k = Json::array({std::string(peer_address), std::string(root), rp, abs.lexically_normal().string()});
  return tr::base::dump_json(k);
}

std::string write_baseline_text(std::string_view key, const SyncBaseline& b) {
  Json files = Json::object();
  for (const auto& [path, e] : b)
    files[path] = Json::array({e.local_size, e.local_mtime_ms, e.remote_size, e.remote_mtime_ms});
  Json j = Json::object();
  j["version"] = kBaselineVersion;
  j["key"] = std::string(key);
  j["files"] = std::move(files);
  return tr::base::dump_json(j);
}

tr::base::Result<SyncBaseline, BaselineError> read_baseline_text(std::string_view text, std::string_view key) {
  auto j = tr::base::parse_json(text);
  if (!j) return Err{bad(j.error().text)};
  if (!j->is_object()) return Err{bad("not an object")};
  const Json* version = j->contains("version") ? &(*j)["version"] : nullptr;
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != kBaselineVersion)
    return Err{bad("unknown version")};
  // The file name is only a hash of the key, so the stored key confirms that the file belongs to
  // this pair.
  if (!j->contains("key") || !(*j)["key"].is_string() || (*j)["key"].get<std::string>() != key)
    return Err{bad("it belongs to another pair of folders")};
  if (!j->contains("files") || !(*j)["files"].is_object()) return Err{bad("no file list")};
  SyncBaseline out;
  for (const auto& [path, v] : (*j)["files"].items()) {
    // Paths that do not split, or that split into no parts, are refused before they can enter the
    // baseline.
    auto parts = split_remote_path(path);
    if (!parts || parts->empty()) return Err{bad("bad path " + path)};
    BaselineEntry e;
    // The order must match the array built in write_baseline_text: local size, local time, remote
    // size, remote time. Sizes must be unsigned, while times may be negative.
    if (!v.is_array() || v.size() != 4 || !read_u64(v[0], e.local_size) || !read_i64(v[1], e.local_mtime_ms) ||
        !read_u64(v[2], e.remote_size) || !read_i64(v[3], e.remote_mtime_ms))
      return Err{bad("bad entry for " + path)};
    out.emplace(path, e);
  }
  return out;
}

// Hashing gives a name of fixed length without slashes, whatever the addresses and paths in the
// key contain.
std::filesystem::path BaselineStore::file_for(std::string_view key) const {
  auto d = tr::base::sha256(tr::base::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return dir_ / (tr::base::to_hex(d) + ".json");
}

tr::base::Result<std::optional<SyncBaseline>, BaselineError> BaselineStore::load(std::string_view key) const {
  auto text = tr::base::read_file(file_for(key));
  if (!text) {
    // A file that does not exist means no baseline has been saved yet, which is not an error and
    // differs from a saved baseline with no entries.
    if (text.error().err == ENOENT) return std::optional<SyncBaseline>{};
    return Err{bad(text.error().text)};
  }
  auto b = read_baseline_text(*text, key);
  if (!b) return Err{b.error()};
  return std::optional<SyncBaseline>{std::move(*b)};
}

tr::base::Result<void, BaselineError> BaselineStore::save(std::string_view key, const SyncBaseline& b) const {
  // The directory must exist before the atomic write below can place a file in it.
  if (auto d = tr::base::create_private_directories(dir_); !d)
    return Err{BaselineError{"sync baseline not saved: " + d.error().text}};
  if (auto w = tr::base::write_file_atomic(file_for(key), write_baseline_text(key, b), 0600); !w)
    return Err{BaselineError{"sync baseline not saved: " + w.error().text}};
  return tr::base::ok_result;
}

}  // namespace tr::files
