#pragma once
// The built front end, carried inside the program: every file compressed with
// brotli at build time, looked up by its exact path ("/index.html"), and the
// script hash sources the content-security policy names. The tables are
// generated constant data (tools/asset_gen.cpp); nothing is read from disk at
// run time and nothing is cached: each request decompresses anew.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tr::app {

struct AssetFile {
  std::string_view path;  // "/" + path inside the built folder
  const std::uint8_t* stored = nullptr;
  std::size_t stored_size = 0;
  std::size_t size = 0;  // uncompressed
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // the page's inline scripts
};

// What the generator emits. `files` and `pages` are sorted by path,
// `global_hashes` (one per ".js" file) by text.
struct AssetTableData {
  std::span<const AssetFile> files;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> pages;
};

class AssetTable {
 public:
  explicit AssetTable(const AssetTableData& data) : data_(&data) {}

  // The uncompressed bytes, or nothing when `path` is not a key (exact
  // bytes, case included, leading '/') or its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // The file's entry without decompressing it.
  const AssetFile* find(std::string_view path) const;
  // Every (path, stored bytes) pair, in table order.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list() const;
  // The global hash sources followed by the page's own (none for a path that
  // is not a page).
  std::vector<std::string_view> hash_sources(std::string_view path) const;

  std::size_t size() const { return data_->files.size(); }

 private:
  const AssetTableData* data_;
};

// Brotli decode in pieces of at most 4096 bytes in and out; nothing on a
// stream that does not decode completely.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored, std::size_t size_hint);

// The MIME type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// The front end this program was built with.
const AssetTableData& embedded_assets();

}  // namespace tr::app
