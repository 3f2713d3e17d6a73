/*
 * Issues, verifies and revokes invite tokens, each made of the hex of a JSON claims text, a dot,
 * and the hex of an HMAC-SHA256 tag over that text. create_invite signs with the key in the
 * InviteBook, and verify_invite recomputes the tag with that key before it parses the claims. It
 * then checks them against the book's session id, the caller's time and the revoked nonces, which
 * revoke_invite adds to.
 */
#include "tr/collab/invite.hpp"

#include <chrono>

#include "tr/base/bytes.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json.hpp"
#include "tr/base/json_text.hpp"
#include "tr/base/random.hpp"

namespace tr::collab {
namespace {

using base::Err;
using base::Json;

base::Sha256Digest sign(const InviteKey& key, std::string_view claims) {
  return base::hmac_sha256(base::ByteView(key.data(), key.size()),
                           base::ByteView(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()));
}

// Last step for both claim forms; a null pointer stands for a missing key. The expiry must have
// been parsed as an unsigned integer, so -1 or 5.0 is refused.
std::optional<InviteClaims> claims_of(const Json* s, const Json* m, const Json* e, const Json* n) {
  if (s == nullptr || m == nullptr || e == nullptr || n == nullptr) return std::nullopt;
  if (!s->is_string() || !m->is_string() || !n->is_string() || !e->is_number_unsigned()) return std::nullopt;
  auto mode = parse_invite_mode(m->get_ref<const std::string&>());
  if (!mode) return std::nullopt;
  return InviteClaims{s->get<std::string>(), *mode, e->get<u64>(), n->get<std::string>()};
}

struct SplitToken {
  std::string_view payload;
  std::string_view tag;
};

// Cuts at the first dot, so a later one stays in the tag. Both parts are views into token, whose
// text must outlive them.
std::optional<SplitToken> split_token(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return SplitToken{token.substr(0, dot), token.substr(dot + 1)};
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view invite_mode_name(InviteMode mode) { return mode == InviteMode::View ? "view" : "collaborate"; }

std::optional<InviteMode> parse_invite_mode(std::string_view text) {
  if (text == "view") return InviteMode::View;
  if (text == "collaborate") return InviteMode::Collaborate;
  return std::nullopt;
}

std::string InviteError::message() const {
  switch (kind) {
    case Kind::Malformed: return "malformed invite";
    case Kind::BadSignature: return "invite signature does not verify";
    case Kind::Expired: return "invite expired";
    case Kind::WrongSession: return "invite is for another session";
    case Kind::Revoked: return "invite was revoked";
  }
  return "malformed invite";
}

std::string encode_claims(const InviteClaims& claims) {
  std::string out = "{\"s\":";
  base::append_json_string(out, claims.s);
  out += ",\"m\":";
  base::append_json_string(out, invite_mode_name(claims.m));
  out += ",\"e\":" + std::to_string(claims.e) + ",\"n\":";
  base::append_json_string(out, claims.n);
  out += '}';
  return out;
}

std::optional<InviteClaims> parse_claims(std::string_view payload) {
  auto parsed = base::parse_json(payload);  // repeated keys are refused here
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (v.is_array()) {
    // The array form is read by position as s, m, e, n, so a shorter one must be stopped before
    // v[3] is touched.
    if (v.size() != 4) return std::nullopt;
    return claims_of(&v[0], &v[1], &v[2], &v[3]);
  }
  if (!v.is_object()) return std::nullopt;
  auto get = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  return claims_of(get("s"), get("m"), get("e"), get("n"));
}

std::string create_invite(const InviteBook& book, InviteMode mode, u64 ttl_ms, u64 now_ms) {
  const auto nonce = base::random_array<kInviteNonceBytes>();
  // A longer ttl_ms is shortened without an error. A ttl of 0 makes the expiry equal to now_ms,
  // which verify_invite already counts as expired.
  const u64 ttl = std::min(ttl_ms, kMaxInviteTtlMs);
  // Saturate rather than wrap: a clock near the end of time must not give a
  // token that expired long ago.
  const u64 expiry = now_ms > UINT64_MAX - ttl ? UINT64_MAX : now_ms + ttl;
  const std::string claims = encode_claims({book.session_id, mode, expiry, base::to_hex(nonce)});
  const auto tag = sign(book.key, claims);
  return base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size())) + "." +
         base::to_hex(tag);
}

base::Result<InviteClaims, InviteError> verify_invite(const InviteBook& book, std::string_view token, u64 now_ms) {
  using K = InviteError::Kind;
  auto parts = split_token(token);
  // The length limit is applied before decoding, so an oversized payload costs no hex work or
  // hashing.
  if (!parts || parts->payload.size() > kMaxInvitePayloadHex) return Err{InviteError{K::Malformed}};
  auto payload = base::from_hex(parts->payload);
  if (!payload) return Err{InviteError{K::Malformed}};
  auto tag = base::from_hex(parts->tag);
  if (!tag) return Err{InviteError{K::Malformed}};
  // The tag covers the bytes as received, not a re-encoding of the parsed claims, so key order and
  // spacing need not match what encode_claims writes.
  const auto expected = sign(book.key, as_text(*payload));
  // Lengths are compared first, so a tag that is valid hex but too short or too long counts as
  // BadSignature, not Malformed.
  if (tag->size() != expected.size() || !base::constant_time_equal(base::ByteView(tag->data(), tag->size()),
                                                                   base::ByteView(expected.data(), expected.size())))
    return Err{InviteError{K::BadSignature}};
  auto claims = parse_claims(as_text(*payload));
  if (!claims) return Err{InviteError{K::Malformed}};
  if (claims->s != book.session_id) return Err{InviteError{K::WrongSession}};
  // The expiry itself is excluded: with e = 1000 the token passes at 999 and fails at 1000. A
  // token both expired and revoked reports Expired, as this test comes first.
  if (now_ms >= claims->e) return Err{InviteError{K::Expired}};
  if (book.revoked.contains(claims->n)) return Err{InviteError{K::Revoked}};
  return *claims;
}

base::Result<void, InviteError> revoke_invite(InviteBook& book, std::string_view token) {
  auto parts = split_token(token);
  if (!parts) return Err{InviteError{InviteError::Kind::Malformed}};
  auto payload = base::from_hex(parts->payload);
  if (!payload) return Err{InviteError{InviteError::Kind::Malformed}};
  auto claims = parse_claims(as_text(*payload));
  if (!claims) return Err{InviteError{InviteError::Kind::Malformed}};
  book.revoked.insert(std::move(claims->n));
  return base::ok_result;
}

u64 invite_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the cast to u64 would turn into a
  // huge time.
  if (since.count() < 0) return 0;
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tr::collab
