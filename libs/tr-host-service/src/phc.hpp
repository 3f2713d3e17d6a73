#pragma once
// Argon2 hashes in the PHC string format:
//   $<id>[$v=<version>][$m=<kib>,t=<passes>,p=<lanes>[,keyid=<b64>][,data=<b64>]][$<salt b64>[$<hash b64>]]
// with unpadded standard Base64. Parameters may be missing (defaults apply) and
// are kept as written so the caller can tell a missing one from a given one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"

namespace tr::host_service::phc {

enum class Variant : std::uint8_t { Argon2d, Argon2i, Argon2id };

struct PhcHash {
  std::string algorithm;
  std::optional<std::uint32_t> version;
  std::optional<std::uint32_t> memory_kib;
  std::optional<std::uint32_t> passes;
  std::optional<std::uint32_t> lanes;
  base::Bytes key_id;
  base::Bytes data;  // associated data
  base::Bytes salt;
  base::Bytes hash;
};

struct PhcError {
  std::string text;
  const std::string& message() const { return text; }
};

// Parses the string's form only; limits are checked by verify.
base::Result<PhcHash, PhcError> parse_phc(std::string_view text);

std::string base64_unpadded(base::ByteView bytes);
std::optional<base::Bytes> from_base64_unpadded(std::string_view text);

// Raw Argon2 over the password with explicit parameters; false on failure with `error`.
bool argon2_raw(Variant variant, std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                std::uint32_t lanes, std::string_view password, base::ByteView salt, base::ByteView data,
                std::size_t out_len, base::Bytes& out, std::string& error);

// The PHC string of an Argon2 hash with all parameters written.
std::string encode_phc(Variant variant, std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                       std::uint32_t lanes, base::ByteView salt, base::ByteView hash);

// Checks `password` against an argon2id string within the ceilings.
// Returns whether it matches, or why the stored string is unusable.
base::Result<bool, PhcError> verify_argon2id(const PhcHash& stored, std::string_view password);

}  // namespace tr::host_service::phc
