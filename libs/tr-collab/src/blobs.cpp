/*
 * Answers wants for blobs from the store and otherwise fetches them through one other link at a
 * time. A want puts the asker in waiters and the chosen link in in_flight; that link's pieces grow
 * in assemblies until the total is reached, and the digest then decides between storing the blob
 * and counting a rejection. CollabDoc lends its link table and its log. A failed send marks the
 * link dead, and retry_blob_wants moves the want elsewhere.
 */
#include "tr/collab/blobs.hpp"

#include <algorithm>

#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"

namespace tr::collab {

using tr::base::Err;

namespace {

constexpr std::string_view kDefaultName = "file";
constexpr std::string_view kDefaultMime = "application/octet-stream";

bool is_waiter(const BlobState& blobs, const std::string& id, u32 link) {
  auto w = blobs.waiters.find(id);
  return w != blobs.waiters.end() && std::find(w->second.begin(), w->second.end(), link) != w->second.end();
}

// A link a want may go to: registered, live, and not one of those waiting for the blob.
bool viable_target(const CollabDoc& doc, const BlobState& blobs, const std::string& id, u32 link) {
  auto it = doc.links().find(link);
  return it != doc.links().end() && !it->second.dead && !is_waiter(blobs, id, link);
}

// Takes the lowest viable link id, since the link table is an ordered map. Links that wait for the
// blob are passed over, as they lack it themselves.
std::optional<u32> pick_target(const CollabDoc& doc, const BlobState& blobs, const std::string& id) {
  for (const auto& [link_id, entry] : doc.links())
    if (viable_target(doc, blobs, id, link_id)) return link_id;
  return std::nullopt;
}

// Sends the whole blob to one link, piece by piece.
tr::base::Result<void, SyncError> send_pieces(CollabDoc& doc, u32 to, const std::string& id, const Blob& blob) {
  auto entry = doc.links().find(to);
  if (entry == doc.links().end()) return tr::base::ok_result;
  const auto& data = blob.data;
  // A blob of 200000 bytes goes out as 196608 bytes at offset 0 and 3392 at offset 196608;
  // on_blob_chunk accepts pieces in this order only.
  for (std::size_t off = 0; off < data.size(); off += kBlobPieceBytes) {
    std::size_t n = std::min(kBlobPieceBytes, data.size() - off);
    BlobChunk piece{id, off, data.size(),
                    tr::base::Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                                    data.begin() + static_cast<std::ptrdiff_t>(off + n))};
    std::string bytes = encode_wire(piece);
    if (bytes.size() > kMaxMessageBytes) return Err{SyncError::too_large()};
    if (auto sent = entry->second.link->send(std::move(bytes)); !sent) {
      entry->second.dead = true;
      return Err{SyncError::io(sent.error().text)};
    }
  }
  return tr::base::ok_result;
}

// Records `to` as the link asked for id and sends it the want.
tr::base::Result<void, SyncError> ask(CollabDoc& doc, BlobState& blobs, const std::string& id, u32 to) {
  // Noted before the send, so that after a failed send the want points at a dead link, which
  // retry_blob_wants recognises and replaces.
  blobs.in_flight[id] = to;
  std::string bytes = encode_wire(BlobWant{id});
  if (bytes.size() > kMaxMessageBytes) return Err{SyncError::too_large()};
  auto& entry = doc.links().at(to);
  if (auto sent = entry.link->send(std::move(bytes)); !sent) {
    entry.dead = true;
    return Err{SyncError::io(sent.error().text)};
  }
  return tr::base::ok_result;
}

// Dropping the waiters as well means that a rejected blob is not fetched again until some link
// sends a new want.
void finish(BlobState& blobs, const std::string& id) {
  blobs.in_flight.erase(id);
  blobs.waiters.erase(id);
}

// The first chat op in log order that names the blob wins, even one the view refused.
std::pair<std::string, std::string> name_and_mime(const CollabDoc& doc, const std::string& id) {
  for (const auto& [key, op] : doc.log()) {
    const auto* chat = std::get_if<Chat>(&op.kind);
    if (!chat) continue;
    for (const auto& att : chat->attachments)
      if (att.blob == id) return {att.name, att.mime};
  }
  return {std::string(kDefaultName), std::string(kDefaultMime)};
}

}  // namespace

std::string sha256_hex(tr::base::ByteView data) { return tr::base::to_hex(tr::base::sha256(data)); }

tr::base::Result<void, SyncError> on_blob_want(CollabDoc& doc, BlobState& blobs, u32 from, const std::string& id) {
  if (auto stored = blobs.store.find(id); stored != blobs.store.end())
    return send_pieces(doc, from, id, stored->second);

  // Must come before the target checks: as a waiter the asker is no longer viable, so the want
  // cannot go back to it, and a link that asks for the very blob it was asked for loses the want
  // to another.
  blobs.waiters[id].push_back(from);
  if (auto flight = blobs.in_flight.find(id); flight != blobs.in_flight.end()) {
    if (viable_target(doc, blobs, id, flight->second)) return tr::base::ok_result;
    // The link asked can no longer answer: whatever it sent so far is useless.
    blobs.in_flight.erase(flight);
    blobs.assemblies.erase(id);
  }
  auto target = pick_target(doc, blobs, id);
  if (!target) return tr::base::ok_result;  // waits for a link to appear
  return ask(doc, blobs, id, *target);
}

void on_blob_chunk(CollabDoc& doc, BlobState& blobs, u32 from, BlobChunk chunk) {
  auto flight = blobs.in_flight.find(chunk.id);
  // Late pieces from a link that has since been replaced end here too, without counting as
  // rejected.
  if (flight == blobs.in_flight.end() || flight->second != from) return;
  const std::string id = chunk.id;

  if (chunk.total == 0 || chunk.total > kMaxBlobBytes) {
    ++blobs.rejected;
    finish(blobs, id);
    return;
  }
  auto [it, fresh] = blobs.assemblies.try_emplace(id);
  BlobAssembly& asm_ = it->second;
  if (fresh) {
    asm_.total = chunk.total;
    asm_.bytes.reserve(chunk.total);
  }
  // With 196608 of 200000 bytes held, only offset 196608 with at most 3392 bytes fits. The offset
  // is compared first, so the subtraction cannot wrap.
  const bool fits =
      chunk.total == asm_.total && chunk.off == asm_.bytes.size() && chunk.data.size() <= asm_.total - chunk.off;
  if (!fits) {
    blobs.assemblies.erase(it);
    ++blobs.rejected;
    finish(blobs, id);
    return;
  }
  asm_.bytes.insert(asm_.bytes.end(), chunk.data.begin(), chunk.data.end());
  if (asm_.bytes.size() < asm_.total) return;

  tr::base::Bytes bytes = std::move(asm_.bytes);
  blobs.assemblies.erase(it);
  if (sha256_hex(bytes) != id) {  // exact text: an upper-case id never matches
    ++blobs.rejected;
    finish(blobs, id);
    return;
  }
  auto [name, mime] = name_and_mime(doc, id);
  Blob& blob = blobs.store[id] = Blob{std::move(bytes), std::move(name), std::move(mime)};

  // Only now, verified, does the blob reach those who asked; each once.
  std::vector<u32> waiters = std::move(blobs.waiters[id]);
  finish(blobs, id);
  std::vector<u32> served;
  for (u32 w : waiters) {
    if (std::find(served.begin(), served.end(), w) != served.end()) continue;
    served.push_back(w);
    auto entry = doc.links().find(w);
    if (entry == doc.links().end() || entry->second.dead) continue;
    (void)send_pieces(doc, w, id, blob);  // a failed send marks the waiter dead
  }
}

void retry_blob_wants(CollabDoc& doc, BlobState& blobs) {
  // The ids are copied first because the loop below adds and erases entries in both maps.
  std::vector<std::string> ids;
  for (const auto& [id, w] : blobs.waiters) ids.push_back(id);
  for (const auto& [id, link] : blobs.in_flight)
    if (!blobs.waiters.count(id)) ids.push_back(id);

  for (const auto& id : ids) {
    auto& waiting = blobs.waiters[id];
    std::erase_if(waiting, [&](u32 w) {
      auto e = doc.links().find(w);
      return e == doc.links().end() || e->second.dead;
    });
    auto flight = blobs.in_flight.find(id);
    const bool flying = flight != blobs.in_flight.end() && viable_target(doc, blobs, id, flight->second);
    if (flying) {
      // The fetch goes on without waiters, and the blob is then stored for later wants.
      if (waiting.empty()) blobs.waiters.erase(id);
      continue;
    }
    if (flight != blobs.in_flight.end()) blobs.in_flight.erase(flight);
    blobs.assemblies.erase(id);
    if (waiting.empty()) {
      blobs.waiters.erase(id);
      continue;
    }
    // Without a target the waiters stay, and the next call tries again.
    if (auto target = pick_target(doc, blobs, id)) (void)ask(doc, blobs, id, *target);  // a failure marks it dead
  }
}

}  // namespace tr::collab
