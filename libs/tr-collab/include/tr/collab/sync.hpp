#pragma once
// Keeping a session's document in step with every participant reachable
// through its links. One step drains every link: presence first (either
// direction), then the reliable messages. Ops are admitted per actor in seq
// order, early ones held until their predecessor arrives, and what was
// accepted is relayed once to the other links; a Hello is answered with the
// ops and presence the asker lacks. A link that misbehaves is reported and
// marked dead; the others go on.
//
// A remote link may not speak for this computer: ops and presence of the
// owner, the local actor and the actors of local links are refused from it,
// and at most kMaxActorsPerRemoteLink actors may enter through it.

#include <functional>
#include <map>
#include <string>

#include "tr/collab/blobs.hpp"
#include "tr/collab/doc.hpp"
#include "tr/collab/records.hpp"

namespace tr::collab {

inline constexpr std::size_t kMaxPendingPerActor = 4096;
inline constexpr std::size_t kMaxOpsPerHelloReply = 256;

struct SyncState {
  std::map<u64, std::map<u64, Op>> pending;  // actor -> seq -> op that came early
  std::map<u64, Presence> presence;          // actor -> latest sample
  BlobState blobs;
  // Where "collab link {} error: {}" lines go; standard error when empty.
  std::function<void(const std::string&)> report;
};

void collab_sync_step(CollabDoc& doc, SyncState& sync);
void accept_presence(CollabDoc& doc, SyncState& sync, u32 from, const Presence& p);

}  // namespace tr::collab
