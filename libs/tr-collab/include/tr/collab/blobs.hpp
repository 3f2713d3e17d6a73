#pragma once
// Content-addressed blobs: the bytes behind chat attachments, named by the
// lower-case hex SHA-256 of their bytes and fetched on request over the same
// links as everything else.
//
// A want that the store cannot answer is passed to one other live link; the
// pieces that come back are assembled and checked against the id, and only a
// blob whose digest matched is stored and handed to those who asked. When the
// link asked dies or goes away, the want is passed to the next live link.

#include <map>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/collab/doc.hpp"
#include "tr/collab/sync_error.hpp"

namespace tr::collab {

inline constexpr u64 kMaxBlobBytes = 26214400;          // 25 MiB
inline constexpr std::size_t kBlobPieceBytes = 196608;  // 192 KiB

struct Blob {
  tr::base::Bytes data;
  std::string name;
  std::string mime;
};

struct BlobAssembly {
  u64 total = 0;
  tr::base::Bytes bytes;
};

struct BlobState {
  std::map<std::string, Blob> store;
  std::map<std::string, BlobAssembly> assemblies;
  std::map<std::string, u32> in_flight;             // id -> the link the want went to
  std::map<std::string, std::vector<u32>> waiters;  // id -> links that asked, in asking order
  u64 rejected = 0;
};

std::string sha256_hex(tr::base::ByteView data);

tr::base::Result<void, SyncError> on_blob_want(CollabDoc& doc, BlobState& blobs, u32 from, const std::string& id);
// Never ends the sending link.
void on_blob_chunk(CollabDoc& doc, BlobState& blobs, u32 from, BlobChunk chunk);
// Passes on the wants whose link died or left, and those that found no link
// before; run once per synchronisation step.
void retry_blob_wants(CollabDoc& doc, BlobState& blobs);

}  // namespace tr::collab
