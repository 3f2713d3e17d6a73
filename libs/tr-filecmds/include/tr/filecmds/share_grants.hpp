#pragma once
// What this computer's person has allowed the other computers of its
// sessions to reach: one grant per "yes", each with an access code of its
// own that opens the shared folders only over that session and only to the
// device at its other end. A grant ends with its session, when the person
// denies a later ask of that device, or when they withdraw it; the
// connections opened under it close then. The local file service's own
// token never opens anything over a session.
//
// Codes are kept only as their BLAKE3 digests and compared in constant time.
// The lock is held only around the table; aborting connections and telling
// the page of a change happen after it is released.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/blake3.hpp"
#include "tr/base/json.hpp"
#include "tr/files/byte_stream.hpp"

namespace tr::filecmds {

// The event the page refreshes its list of grants on; its payload is the
// list as files_share_grants answers it.
inline constexpr std::string_view kShareGrantsEvent = "files://share-grants";

// The other computer of a session as this computer knows it from the
// session (never as that computer names itself on the file link).
struct SharePeer {
  std::string session_id;
  std::string device_id;  // decimal
  std::string device_name;
};

struct ShareGrantInfo {
  std::string id;  // 16 lower-case hex digits
  SharePeer peer;
  std::int64_t granted_at = 0;  // ms since the Unix epoch
};

// {"grant", "sessionId", "deviceId", "deviceName", "grantedAt"}.
base::Json share_grant_json(const ShareGrantInfo& grant);
base::Json share_grants_json(const std::vector<ShareGrantInfo>& grants);

class ShareGrants {
 public:
  // Hears every change of the list (a grant made or ended), with the list.
  using Changed = std::function<void(const std::vector<ShareGrantInfo>&)>;

  explicit ShareGrants(Changed changed = {}) : changed_(std::move(changed)) {}
  ShareGrants(const ShareGrants&) = delete;
  ShareGrants& operator=(const ShareGrants&) = delete;

  struct Issued {
    std::string id;
    std::string token;  // 64 lower-case hex digits; given out once, kept only as its digest
  };
  // A new grant for `peer`.
  Issued issue(SharePeer peer);

  // Each ends the grants it names and closes their connections; the count ended.
  std::size_t revoke(std::string_view id);
  std::size_t end_session(std::string_view session_id);
  std::size_t revoke_peer(std::string_view session_id, std::string_view device_id);

  // The handshake's check of a connection over `session_id` whose other end
  // is `device_id`: when `token` is the code of a live grant for exactly
  // them, the connection is listed under the grant (ended with it through
  // `abort`) and its entry returned for `release`.
  std::optional<std::uint64_t> admit(std::string_view token, std::string_view session_id, std::string_view device_id,
                                     files::AbortHandle abort);
  // The connection ended by itself.
  void release(std::uint64_t entry);

  std::vector<ShareGrantInfo> list() const;
  // Open connections under grants, all told.
  std::size_t connections() const;

 private:
  struct Grant {
    ShareGrantInfo info;
    base::Blake3Digest digest{};
    std::map<std::uint64_t, files::AbortHandle> connections;
  };

  std::size_t end_where(const std::function<bool(const Grant&)>& match);
  std::vector<ShareGrantInfo> list_locked() const;

  const Changed changed_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Grant> grants_;  // in the order they were made
  std::uint64_t next_grant_ = 1;
  std::uint64_t next_entry_ = 1;
  std::map<std::uint64_t, std::uint64_t> entries_;  // connection entry -> grant key
};

}  // namespace tr::filecmds
