#pragma once
// Invites to a collaboration session: a compact JSON record of claims
// (session, mode, expiry, nonce) in hex, a ".", and an HMAC-SHA-256 tag over
// the exact claims bytes under the session's own in-memory key, in hex. A
// token therefore verifies only in the process and the session that made it.
//
// Verification runs its checks in a fixed order so that the first failure
// names the error: a tampered payload is a bad signature, not malformed, as
// long as it still decodes.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::collab {

using u64 = std::uint64_t;
using InviteKey = std::array<std::uint8_t, 32>;

inline constexpr u64 kMaxInviteTtlMs = 604'800'000;  // seven days
inline constexpr std::size_t kInviteNonceBytes = 9;
// Longest hex payload verify looks at; revoke takes any length.
inline constexpr std::size_t kMaxInvitePayloadHex = 1024;
inline constexpr const char* kBadModeText = "mode must be view|collaborate";

enum class InviteMode { View, Collaborate };
std::string_view invite_mode_name(InviteMode mode);
// Exactly "view" or "collaborate".
std::optional<InviteMode> parse_invite_mode(std::string_view text);

struct InviteClaims {
  std::string s;  // session id
  InviteMode m = InviteMode::View;
  u64 e = 0;      // expiry, ms since the Unix epoch
  std::string n;  // nonce
  bool operator==(const InviteClaims&) const = default;
};

struct InviteError {
  enum class Kind { Malformed, BadSignature, Expired, WrongSession, Revoked };
  Kind kind = Kind::Malformed;
  std::string message() const;
  bool operator==(const InviteError&) const = default;
};

// {"s":…,"m":…,"e":…,"n":…}: compact, keys in this order.
std::string encode_claims(const InviteClaims& claims);
// The claims of a decoded payload: an object (keys in any order, each once,
// others ignored) or the array [s, m, e, n]; nothing but white space after.
std::optional<InviteClaims> parse_claims(std::string_view payload);

// The session's side of its invites: its key and the nonces it revoked.
struct InviteBook {
  std::string session_id;
  InviteKey key{};
  std::set<std::string> revoked;
};

// A new token for the session; `now_ms` is the wall clock.
std::string create_invite(const InviteBook& book, InviteMode mode, u64 ttl_ms, u64 now_ms);
tr::base::Result<InviteClaims, InviteError> verify_invite(const InviteBook& book, std::string_view token, u64 now_ms);
// Revokes the nonce of any well-formed token, whatever its tag, session or expiry.
tr::base::Result<void, InviteError> revoke_invite(InviteBook& book, std::string_view token);

// Wall-clock milliseconds as invites count them (0 before the epoch).
u64 invite_clock_ms();

}  // namespace tr::collab
