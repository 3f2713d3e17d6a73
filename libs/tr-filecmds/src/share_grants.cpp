/*
 * Issues codes that let one device of one session reach this computer, checks them when a
 * connection arrives, and takes them back. A code is admitted only while its grant stands, and
 * each admitted connection is noted twice: in its grant, with a handle to abort it, and in
 * entries_, which leads from the entry number back to the grant. Both change together under mu_.
 * Abort handles and the change callback run after mu_ is released, since either may lead back into
 * this object.
 */
#include "tr/filecmds/share_grants.hpp"

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex_id.hpp"

namespace tr::filecmds {

// The code itself cannot appear here: only its digest is stored, apart from this info.
base::Json share_grant_json(const ShareGrantInfo& grant) {
  base::Json o = base::Json::object();
  o["grant"] = grant.id;
  o["sessionId"] = grant.peer.session_id;
  o["deviceId"] = grant.peer.device_id;
  o["deviceName"] = grant.peer.device_name;
  o["grantedAt"] = grant.granted_at;
  return o;
}

base::Json share_grants_json(const std::vector<ShareGrantInfo>& grants) {
  base::Json out = base::Json::array();
  for (const auto& g : grants) out.push_back(share_grant_json(g));
  return out;
}

// The returned token is the only copy; the store keeps its digest, so a lost code cannot be looked
// up again.
ShareGrants::Issued ShareGrants::issue(SharePeer peer) {
  Issued issued{base::random_hex(8), base::random_hex(32)};
  Grant grant;
  grant.info = ShareGrantInfo{issued.id, std::move(peer), base::unix_ms()};
  grant.digest = base::blake3(base::as_bytes(issued.token));
  std::vector<ShareGrantInfo> now;
  {
    std::lock_guard lock(mu_);
    grants_.emplace(next_grant_++, std::move(grant));
    // Copied while locked so that the callback gets a consistent list without holding mu_, and may
    // call list() itself.
    now = list_locked();
  }
  if (changed_) changed_(now);
  return issued;
}

// The common end of the three ways to withdraw a grant. Returns how many grants ended, not how
// many connections; with 0 nobody is notified.
std::size_t ShareGrants::end_where(const std::function<bool(const Grant&)>& match) {
  std::vector<files::AbortHandle> to_abort;
  std::vector<ShareGrantInfo> now;
  std::size_t ended = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = grants_.begin(); it != grants_.end();) {
      if (!match(it->second)) {
        ++it;
        continue;
      }
      for (auto& [entry, abort] : it->second.connections) {
        entries_.erase(entry);
        to_abort.push_back(std::move(abort));
      }
      it = grants_.erase(it);
      ++ended;
    }
    if (ended) now = list_locked();
  }
  // Each connection's thread sees its stream fail and ends; it finds its
  // entry gone when it comes to release it.
  for (auto& abort : to_abort) abort();
  if (ended && changed_) changed_(now);
  return ended;
}

// An unknown or already ended id gives 0.
std::size_t ShareGrants::revoke(std::string_view id) {
  return end_where([&](const Grant& g) { return g.info.id == id; });
}

// Ends the grants of every device in the session.
std::size_t ShareGrants::end_session(std::string_view session_id) {
  return end_where([&](const Grant& g) { return g.info.peer.session_id == session_id; });
}

// Both must match, so the same device keeps its grants in other sessions.
std::size_t ShareGrants::revoke_peer(std::string_view session_id, std::string_view device_id) {
  return end_where(
      [&](const Grant& g) { return g.info.peer.session_id == session_id && g.info.peer.device_id == device_id; });
}

// An unknown token and a token used from the wrong session or device get the same empty answer.
// The caller hands the returned number to release when the connection ends.
std::optional<std::uint64_t> ShareGrants::admit(std::string_view token, std::string_view session_id,
                                                std::string_view device_id, files::AbortHandle abort) {
  const auto digest = base::blake3(base::as_bytes(token));
  std::lock_guard lock(mu_);
  // Every code is compared, so how long this takes says nothing of which
  // grant, if any, the token is close to.
  Grant* found = nullptr;
  std::uint64_t key = 0;
  for (auto& [k, g] : grants_) {
    if (base::constant_time_equal(digest, g.digest)) {
      found = &g;
      key = k;
    }
  }
  if (!found || found->info.peer.session_id != session_id || found->info.peer.device_id != device_id) {
    return std::nullopt;
  }
  const std::uint64_t entry = next_entry_++;
  // Recorded under the same lock as the check: a revoke either ran before and left no grant to
  // find, or runs later and finds this handle to abort.
  found->connections.emplace(entry, std::move(abort));
  entries_.emplace(entry, key);
  return entry;
}

// Harmless for an entry that end_where already removed. Entry numbers count up, so a late release
// cannot hit a newer connection.
void ShareGrants::release(std::uint64_t entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry);
  if (it == entries_.end()) return;
  if (auto g = grants_.find(it->second); g != grants_.end()) g->second.connections.erase(entry);
  entries_.erase(it);
}

// The caller holds mu_.
std::vector<ShareGrantInfo> ShareGrants::list_locked() const {
  std::vector<ShareGrantInfo> out;
  out.reserve(grants_.size());
  for (const auto& [k, g] : grants_) out.push_back(g.info);
  return out;
}

std::vector<ShareGrantInfo> ShareGrants::list() const {
  std::lock_guard lock(mu_);
  return list_locked();
}

std::size_t ShareGrants::connections() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tr::filecmds
