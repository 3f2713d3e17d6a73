/*
 * Reads minisign public keys and signatures from their text form and checks a file against them
 * with libsodium. The two parsers turn text into fixed-size fields, and minisign_verify takes both
 * results: it compares the key ids, then checks the signature over the file's hash, then the one
 * that covers the trusted comment. Each failure comes back as a text.
 */
#include "tr/shell/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "tr/base/base64.hpp"
#include "tr/base/hash.hpp"

namespace tr::shell {
namespace {

// The lines are views into `text`, which must outlive them. Blank lines at the end are dropped so
// that a final newline does not upset the callers' line counts; blank lines in between still
// count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Takes the key line alone or with its comment line above it.
base::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return base::Err{std::string("the update key is not a minisign public key")};
  auto raw = base::base64_decode(trimmed(lines[0]));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42) return base::Err{std::string("the update key is not a minisign public key")};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return base::Err{std::string("the update key uses an unknown signature algorithm")};
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

base::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return base::Err{std::string("the update signature is not a minisign signature")};
  auto sig = base::base64_decode(trimmed(lines[1]));
  auto global = base::base64_decode(trimmed(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is 64 bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return base::Err{std::string("the update signature is not a minisign signature")};
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return base::Err{std::string("the update signature does not sign a hash of the file")};
  MinisignSignature s;
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // Kept untrimmed, because these exact bytes are covered by the global signature.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

base::Result<void, std::string> minisign_verify(const MinisignPublicKey& key, base::ByteView file,
                                                const MinisignSignature& signature) {
  base::init_sodium();
  // The ids only give a clearer message for a wrong key; the proof is in the two checks below.
  if (key.key_id != signature.key_id) return base::Err{std::string("the update was signed with a different key")};
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
    return base::Err{std::string("the update's signature does not match the file")};
  // The second signed message is the 64 signature bytes followed directly by the comment, which
  // ties the comment to this signature.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::Err{std::string("the update signature's trusted comment was altered")};
  return base::ok_result;
}

}  // namespace tr::shell
