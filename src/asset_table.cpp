/*
 * Finds built-in files and page hashes by bisection over constant tables and unpacks a file's
 * brotli stream on request. AssetTable::get goes through find to the entry and hands its stored
 * bytes to brotli_decode, which returns the full output or nothing. Lookups and lists return
 * pointers and views into the table data, so that data must outlive them.
 */
#include "asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace tr::app {
namespace {

constexpr std::size_t kPiece = 4096;

// The items must be sorted by path in byte order, or bisection misses entries that exist. An empty
// table and an absent path both give null.
template <class T>
const T* find_by_path(std::span<const T> items, std::string_view path) {
  auto it = std::lower_bound(items.begin(), items.end(), path,
                             [](const T& item, std::string_view key) { return item.path < key; });
  if (it == items.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored, std::size_t size_hint) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(size_hint);
  std::uint8_t piece[kPiece];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = nullptr;
  while (true) {
    // New input is loaded only when the last piece is used up and the decoder asks for more; when
    // it needs output room instead, the loop just offers an empty buffer again. A stream of 5000
    // bytes is fed as 4096, then 904. An empty one breaks at once and counts as truncated.
    if (avail_in == 0 && result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (offset >= stored.size()) break;  // truncated stream
      avail_in = std::min(kPiece, stored.size() - offset);
      next_in = stored.data() + offset;
      offset += avail_in;
    }
    std::size_t avail_out = kPiece;
    std::uint8_t* next_out = piece;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder lowers avail_out by what it wrote: 3996 left means 100 bytes to keep.
    out.insert(out.end(), piece, piece + (kPiece - avail_out));
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Trailing bytes after the end of the stream count as a broken entry.
  const bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0 && offset == stored.size();
  // Each way out of the loop leads here, so the decoder is released for truncated and broken
  // streams too.
  BrotliDecoderDestroyInstance(state);
  if (!ok) return std::nullopt;
  return out;
}

const AssetFile* AssetTable::find(std::string_view path) const { return find_by_path(data_->files, path); }

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const AssetFile* f = find(path);
  // A missing path and a broken stream look alike to the caller; find tells them apart.
  if (f == nullptr) return std::nullopt;
  return brotli_decode({f->stored, f->stored_size}, f->stored_size);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetTable::list() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(data_->files.size());
  for (const auto& f : data_->files) out.emplace_back(f.path, std::span<const std::uint8_t>(f.stored, f.stored_size));
  return out;
}

std::vector<std::string_view> AssetTable::hash_sources(std::string_view path) const {
  std::vector<std::string_view> out(data_->global_hashes.begin(), data_->global_hashes.end());
  if (const PageHashes* p = find_by_path(data_->pages, path)) out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".mp4", "video/mp4"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The comparison respects case, so ".PNG" gets the fallback type. No listed extension is the
  // ending of another, so the order does not matter.
  for (const auto& k : kKinds)
    if (path.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

}  // namespace tr::app
