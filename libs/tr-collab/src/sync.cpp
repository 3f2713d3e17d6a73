/*
 * Runs one synchronisation step for a document: it drains the links, applies what came and passes
 * it on. Pointer messages on the unreliable channel are read first for the whole set of links,
 * then the reliable queues, and last the blob wants are retried. Ops enter the document in seq
 * order per actor, with early ones parked in the sync state. A handler's error comes back to the
 * step, which reports it and marks that link dead, so later loops pass it over.
 */
#include "tr/collab/sync.hpp"

#include <cmath>
#include <vector>

#include "tr/base/log.hpp"

namespace tr::collab {

using tr::base::Err;
using SyncResult = tr::base::Result<void, SyncError>;

namespace {

// May this op or presence of `actor` come through `entry`? Counts a refusal as foreign.
bool may_carry(const CollabDoc& doc, LinkEntry& entry, u64 actor) {
  bool ok = true;
  // A link bound to a peer carries that one actor, whatever its kind. A link with no peer that is
  // not Remote carries anyone.
  if (entry.peer && actor != *entry.peer) {
    ok = false;
  } else if (entry.kind == LinkKind::Remote) {
    if (doc.reserved_for_local(actor)) {
      ok = false;
    } else if (!entry.actors.count(actor)) {
      // Actors are learned on first use. Once the set is full, those already in it still pass and
      // a new one is refused.
      if (entry.actors.size() >= kMaxActorsPerRemoteLink)
        ok = false;
      else
        entry.actors.insert(actor);
    }
  }
  if (!ok) ++entry.foreign;
  return ok;
}

// An unknown actor counts as 0, so the op expected from it is seq 1.
u64 vv_of(const CollabDoc& doc, u64 actor) {
  auto it = doc.vv().find(actor);
  return it == doc.vv().end() ? 0 : it->second;
}

SyncResult send_checked(LinkEntry& entry, std::string bytes) {
  if (bytes.size() > kMaxMessageBytes) return Err{SyncError::too_large()};
  if (auto sent = entry.link->send(std::move(bytes)); !sent) {
    entry.dead = true;
    return Err{SyncError::io(sent.error().text)};
  }
  return tr::base::ok_result;
}

SyncResult on_ops(CollabDoc& doc, SyncState& sync, u32 from, std::vector<Op> ops) {
  std::vector<Op> accepted;
  for (auto& op : ops) {
    LinkEntry& entry = doc.links().at(from);
    if (!may_carry(doc, entry, op.id.actor)) continue;
    if (op.id.seq == 0) return Err{SyncError::zero_seq(op.id)};
    const u64 actor = op.id.actor;
    const u64 v = vv_of(doc, actor);
    // Covered by the version vector already. An identical copy is dropped quietly, as links may
    // repeat ops; other content under the same id is an error that ends the link.
    if (op.id.seq <= v) {
      const Op* known = doc.op_by_id(op.id);
      if (!known || *known == op) continue;
      return Err{SyncError::equivocation(op.id)};
    }
    if (op.id.seq == v + 1) {
      if (auto r = doc.admit(op); !r) return Err{std::move(r).error()};
      accepted.push_back(std::move(op));
      auto held = sync.pending.find(actor);
      if (held == sync.pending.end()) continue;
      for (;;) {
        // Asked afresh each round because admitting an op moves the vector. With 3 admitted and 5
        // and 6 held, op 4 releases 5, then 6, and the search for 7 ends the loop.
        auto next = held->second.find(vv_of(doc, actor) + 1);
        if (next == held->second.end()) break;
        Op released = std::move(next->second);
        held->second.erase(next);
        if (auto r = doc.admit(released); !r) return Err{std::move(r).error()};
        accepted.push_back(std::move(released));
      }
      continue;
    }
    auto held = sync.pending.find(actor);
    if (held != sync.pending.end() && held->second.size() >= kMaxPendingPerActor)
      return Err{SyncError::pending_overflow(actor)};
    sync.pending[actor].try_emplace(op.id.seq, std::move(op));  // a copy already held stays
  }
  // Released early ops can make the batch larger than any peer accepts in one message.
  for (const auto& bytes : encode_ops_messages(accepted, accepted.size())) doc.broadcast_encoded(from, bytes);
  return tr::base::ok_result;
}

SyncResult on_hello(CollabDoc& doc, SyncState& sync, u32 from, const PairList& have) {
  LinkEntry& entry = doc.links().at(from);
  std::vector<Op> missing;
  for (const auto& [key, op] : doc.log()) {
    auto h = have.find(op.id.actor);
    // An actor absent from the peer's list counts as 0 and has its whole history sent. If the peer
    // has actor 7 up to seq 2, it is sent that actor's op 3 and later.
    if (op.id.seq > (h == have.end() ? 0 : h->second)) missing.push_back(op);
  }
  // At most 256 ops per message, and never over the message limit.
  for (auto& bytes : encode_ops_messages(missing, kMaxOpsPerHelloReply))
    if (auto r = send_checked(entry, std::move(bytes)); !r) return r;
  for (const auto& [actor, p] : sync.presence)
    if (auto r = send_checked(entry, encode_wire(PresenceMsg{p})); !r) return r;
  return tr::base::ok_result;
}

SyncResult handle(CollabDoc& doc, SyncState& sync, u32 from, Wire message) {
  if (auto* m = std::get_if<Ops>(&message)) return on_ops(doc, sync, from, std::move(m->ops));
  if (auto* m = std::get_if<Hello>(&message)) return on_hello(doc, sync, from, m->vv);
  if (auto* m = std::get_if<PresenceMsg>(&message)) {
    accept_presence(doc, sync, from, m->p);
    return tr::base::ok_result;
  }
  if (auto* m = std::get_if<BlobWant>(&message)) return on_blob_want(doc, sync.blobs, from, m->id);
  on_blob_chunk(doc, sync.blobs, from, std::move(std::get<BlobChunk>(message)));
  return tr::base::ok_result;
}

LinkEntry* live(CollabDoc& doc, u32 id) {
  auto it = doc.links().find(id);
  return it == doc.links().end() || it->second.dead ? nullptr : &it->second;
}

void report(SyncState& sync, u32 link, const SyncError& e) {
  std::string line = "collab link " + std::to_string(link) + " error: " + e.message();
  if (sync.report)
    sync.report(line);
  else
    tr::base::diag_with_prefix("", line);
}

}  // namespace

void accept_presence(CollabDoc& doc, SyncState& sync, u32 from, const Presence& p) {
  if (p.actor == doc.local_actor()) return;
  auto it = doc.links().find(from);
  if (it == doc.links().end()) return;
  if (!may_carry(doc, it->second, p.actor)) return;
  if (p.pos && (!std::isfinite(p.pos->x) || !std::isfinite(p.pos->y))) return;
  auto known = sync.presence.find(p.actor);
  // An equal timestamp is stale too, so a copy that comes back round a ring of links stops here
  // instead of circling on.
  if (known != sync.presence.end() && known->second.ts_ms >= p.ts_ms) {
    ++it->second.stale;
    return;
  }
  sync.presence[p.actor] = p;
  const std::string bytes = encode_wire(PresenceMsg{p});
  for (auto& [id, entry] : doc.links()) {
    if (id == from || entry.dead) continue;
    (void)entry.link->send_unreliable(bytes);  // a lost pointer sample is no reason to end a link
  }
}

void collab_sync_step(CollabDoc& doc, SyncState& sync) {
  // Ids are copied so that no iterator into the link map is held while handlers run; live looks
  // each one up again.
  std::vector<u32> ids;
  for (const auto& [id, entry] : doc.links()) ids.push_back(id);

  for (u32 id : ids) {
    while (LinkEntry* entry = live(doc, id)) {
      auto got = entry->link->try_recv_unreliable();
      if (!got || !*got) break;
      // Bad input on this channel is skipped and does not end the link, unlike on the reliable one
      // below.
      if ((*got)->size() > kMaxMessageBytes) continue;
      auto message = decode_wire(**got);
      if (!message) continue;
      if (auto* p = std::get_if<PresenceMsg>(&*message)) accept_presence(doc, sync, id, p->p);
    }
  }

  for (u32 id : ids) {
    while (LinkEntry* entry = live(doc, id)) {
      auto got = entry->link->try_recv();
      if (!got) {
        entry->dead = true;
        break;
      }
      if (!*got) break;
      SyncResult result = tr::base::ok_result;
      if ((*got)->size() > kMaxMessageBytes) {
        result = Err{SyncError::too_large()};
      } else if (auto message = decode_wire(**got); !message) {
        result = Err{SyncError::json(message.error().text)};
      } else {
        result = handle(doc, sync, id, std::move(*message));
      }
      if (!result) {
        report(sync, id, result.error());
        doc.links().at(id).dead = true;  // the step never removes links
        break;
      }
    }
  }

  // Runs last so that links found dead above are known, and a want in flight to one can move on in
  // the same step.
  retry_blob_wants(doc, sync.blobs);
}

}  // namespace tr::collab
