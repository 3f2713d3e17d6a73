/*
 * Parses, writes and checks Argon2 password hashes in PHC string form. parse_phc turns text into a
 * PhcHash and judges only its shape; verify_argon2id then fills in defaults, applies the limits,
 * recomputes the hash through argon2_raw with the stored salt and parameters, and compares the
 * two. encode_phc goes the other way, from raw salt and hash bytes to text. Both directions share
 * the unpadded Base64 helpers, and parse or verify failures come back as PhcError values.
 */
#include "phc.hpp"

#include <argon2.h>
#include <sodium.h>

#include <charconv>

#include "tr/base/hash.hpp"
#include "tr/host_service/password.hpp"

namespace tr::host_service::phc {
namespace {

using base::Err;
using base::Result;

// Keeps empty pieces: "a$$b" gives "a", "" and "b", and empty input gives one empty piece. The
// result therefore has at least one element, which parse_phc relies on for its first field. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<std::uint32_t> decimal(std::string_view s) {
  // 4294967295 has ten digits, so longer input is refused before conversion and the 64-bit value
  // below cannot overflow. Leading zeros count toward the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  // Ten digits can still exceed 32 bits: 4294967296 passes the length test and is refused here.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

argon2_type to_type(Variant v) {
  switch (v) {
    case Variant::Argon2d: return Argon2_d;
    case Variant::Argon2i: return Argon2_i;
    case Variant::Argon2id: return Argon2_id;
  }
  return Argon2_id;
}

}  // namespace

std::string base64_unpadded(base::ByteView bytes) {
  base::init_sodium();
  // The computed length includes the terminating zero that sodium writes, so the string is one too
  // long until the resize below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<base::Bytes> from_base64_unpadded(std::string_view text) {
  base::init_sodium();
  // Four characters carry three bytes, so 22 characters reserve 22 * 3 / 4 + 3 = 19 bytes for a
  // 16-byte result; the real length arrives in len.
  base::Bytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first foreign character and reports where. Comparing
  // that with the end of the text refuses such input instead of accepting a decoded prefix.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

Result<PhcHash, PhcError> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return Err{PhcError{"not a PHC string (no leading $)"}};
  const auto parts = split(text.substr(1), '$');
  PhcHash h;
  // Walks the fields from left to right. An optional field advances it only when present, so
  // without a version the parameters are looked for in the same slot.
  std::size_t i = 0;
  h.algorithm = std::string(parts[i++]);
  if (h.algorithm.empty()) return Err{PhcError{"empty algorithm identifier"}};
  for (char c : h.algorithm)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return Err{PhcError{"invalid algorithm identifier"}};
  if (i < parts.size() && parts[i].substr(0, 2) == "v=") {
    h.version = decimal(parts[i].substr(2));
    if (!h.version) return Err{PhcError{"version is not a decimal number"}};
    ++i;
  }
  // An equals sign marks the parameter field. Unpadded Base64 has none, so a salt is not taken for
  // parameters when those are left out.
  if (i < parts.size() && parts[i].find('=') != std::string_view::npos) {
    for (auto param : split(parts[i], ',')) {
      const auto eq = param.find('=');
      if (eq == std::string_view::npos) return Err{PhcError{"parameter without a value"}};
      const auto name = param.substr(0, eq);
      const auto value = param.substr(eq + 1);
      auto set_number = [&](std::optional<std::uint32_t>& slot) -> Result<void, PhcError> {
        if (slot) return Err{PhcError{"parameter " + std::string(name) + " given twice"}};
        slot = decimal(value);
        if (!slot) return Err{PhcError{"parameter " + std::string(name) + " is not a decimal number"}};
        return base::ok_result;
      };
      auto set_bytes = [&](base::Bytes& slot) -> Result<void, PhcError> {
        auto b = from_base64_unpadded(value);
        if (!b || b->empty()) return Err{PhcError{"parameter " + std::string(name) + " is not Base64"}};
        slot = std::move(*b);
        return base::ok_result;
      };
      Result<void, PhcError> r = base::ok_result;
      if (name == "m") {
        r = set_number(h.memory_kib);
      } else if (name == "t") {
        r = set_number(h.passes);
      } else if (name == "p") {
        r = set_number(h.lanes);
      } else if (name == "keyid") {
        r = set_bytes(h.key_id);
      } else if (name == "data") {
        r = set_bytes(h.data);
      } else {
        return Err{PhcError{"unknown parameter " + std::string(name)}};
      }
      if (!r) return Err{r.error()};
    }
    ++i;
  }
  // A string may end before the salt or the hash; the member then stays empty and verify_argon2id
  // refuses it.
  if (i < parts.size()) {
    auto salt = from_base64_unpadded(parts[i++]);
    if (!salt || salt->empty()) return Err{PhcError{"salt is not Base64"}};
    h.salt = std::move(*salt);
  }
  if (i < parts.size()) {
    auto hash = from_base64_unpadded(parts[i++]);
    if (!hash || hash->empty()) return Err{PhcError{"hash is not Base64"}};
    h.hash = std::move(*hash);
  }
  if (i < parts.size()) return Err{PhcError{"trailing fields"}};
  return h;
}

bool argon2_raw(Variant variant, std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                std::uint32_t lanes, std::string_view password, base::ByteView salt, base::ByteView data,
                std::size_t out_len, base::Bytes& out, std::string& error) {
  // Sized before the context is filled, because ctx.out keeps a raw pointer into this buffer.
  out.assign(out_len, 0);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  // argon2 accepts a null pointer here only together with a zero length, which empty data gives.
  ctx.ad = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = 1;  // lanes are computed one after another: no thread per lane
  ctx.version = version;
  // The default flags do not ask argon2 to wipe the password, so the buffer behind the const_cast
  // is not written to.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, to_type(variant));
  if (rc != ARGON2_OK) {
    error = argon2_error_message(rc);
    return false;
  }
  return true;
}

std::string encode_phc(Variant variant, std::uint32_t version, std::uint32_t memory_kib, std::uint32_t passes,
                       std::uint32_t lanes, base::ByteView salt, base::ByteView hash) {
  // The version is written in decimal, so ARGON2_VERSION_13, which is 0x13, appears as v=19.
  const char* id = variant == Variant::Argon2id ? "argon2id" : variant == Variant::Argon2i ? "argon2i" : "argon2d";
  return std::string("$") + id + "$v=" + std::to_string(version) + "$m=" + std::to_string(memory_kib) +
         ",t=" + std::to_string(passes) + ",p=" + std::to_string(lanes) + "$" + base64_unpadded(salt) + "$" +
         base64_unpadded(hash);
}

Result<bool, PhcError> verify_argon2id(const PhcHash& stored, std::string_view password) {
  if (stored.algorithm != "argon2id") return Err{PhcError{"algorithm " + stored.algorithm + " is not argon2id"}};
  const std::uint32_t version = stored.version.value_or(ARGON2_VERSION_13);
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13)
    return Err{PhcError{"unsupported Argon2 version " + std::to_string(version)}};
  // Only a missing parameter takes the default. A written 0 is kept and fails the range checks
  // below.
  const std::uint32_t m = stored.memory_kib.value_or(kArgon2MemoryKib);
  const std::uint32_t t = stored.passes.value_or(kArgon2Passes);
  const std::uint32_t p = stored.lanes.value_or(kArgon2Lanes);
  if (stored.salt.empty()) return Err{PhcError{"no salt"}};
  if (stored.hash.empty()) return Err{PhcError{"no hash"}};
  // The ceilings cap the time and memory a stored string can demand. Lanes are checked before
  // memory because the memory minimum is computed from p: Argon2 needs 8 KiB per lane, so p=1
  // requires m of at least 8.
  if (p < 1 || p > kMaxVerifyLanes)
    return Err{PhcError{"lanes p=" + std::to_string(p) + " outside 1 to " + std::to_string(kMaxVerifyLanes)}};
  if (t < 1 || t > kMaxVerifyPasses)
    return Err{PhcError{"passes t=" + std::to_string(t) + " outside 1 to " + std::to_string(kMaxVerifyPasses)}};
  if (m < 8 * p || m > kMaxVerifyMemoryKib)
    return Err{PhcError{"memory m=" + std::to_string(m) + " KiB outside " + std::to_string(8 * p) + " to " +
                        std::to_string(kMaxVerifyMemoryKib)}};
  if (stored.salt.size() < ARGON2_MIN_SALT_LENGTH) return Err{PhcError{"salt shorter than 8 bytes"}};
  if (stored.hash.size() < ARGON2_MIN_OUTLEN) return Err{PhcError{"hash shorter than 4 bytes"}};
  base::Bytes computed;
  std::string error;
  // The output length follows the stored hash, since Argon2 mixes that length into its result;
  // cutting a longer output would not match.
  if (!argon2_raw(Variant::Argon2id, version, m, t, p, password, stored.salt, stored.data, stored.hash.size(), computed,
                  error))
    return Err{PhcError{"Argon2 failed: " + error}};
  // A wrong password is an ordinary false; errors are kept for stored strings that cannot be
  // checked.
  return base::constant_time_equal(computed, stored.hash);
}

}  // namespace tr::host_service::phc
