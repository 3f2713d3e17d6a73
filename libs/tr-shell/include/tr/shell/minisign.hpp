#pragma once
// minisign signatures, as the release tool makes them: Ed25519 over the
// BLAKE2b-512 hash of the file ("ED"), plus a global signature over the
// signature and the trusted comment, so that the comment (timestamp, file
// name) cannot be swapped. The legacy form that signs the raw file ("Ed") is
// refused: releases are always hashed.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line ("RW…", base64 of "Ed" + key id + key), or a whole public-key
// file (an "untrusted comment:" line, then the key line).
base::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// A .minisig file: untrusted comment, signature line, trusted comment, global
// signature line.
base::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the key id, the file's signature and the global signature.
base::Result<void, std::string> minisign_verify(const MinisignPublicKey& key, base::ByteView file,
                                                const MinisignSignature& signature);

}  // namespace tr::shell
