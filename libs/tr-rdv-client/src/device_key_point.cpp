// Checks on the other device's public key: whether its 32 bytes decode as a
// point of the Ed25519 curve, and plain signature verification.
//
// Decoding follows RFC 8032 (5.1.3) exactly. libsodium's own point check also
// refuses small-order points and non-canonical encodings of a few of them,
// which would change which peer keys are accepted, so the field arithmetic
// below is our own: arithmetic modulo p = 2^255 - 19 on five 51-bit limbs.

#include <sodium.h>

#include <array>
#include <cstdint>

#include "tr/base/hash.hpp"
#include "tr/rdv_client/device_key.hpp"

namespace tr::rdv_client {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kLimbMask = (u64{1} << 51) - 1;

// An element of GF(2^255 - 19): value = sum of limb[i] * 2^(51 i). Limbs may
// exceed 51 bits between operations; carry() brings them back.
struct Fe {
  std::array<u64, 5> limb{};
};

Fe fe_from_u64(u64 v) {
  Fe r;
  r.limb[0] = v & kLimbMask;
  r.limb[1] = v >> 51;
  return r;
}

void carry(Fe& a) {
  // Three passes leave every limb below 2^51 whatever the input's spread.
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 4; ++i) {
      a.limb[i + 1] += a.limb[i] >> 51;
      a.limb[i] &= kLimbMask;
    }
    // 2^255 = 19 (mod p)
    a.limb[0] += 19 * (a.limb[4] >> 51);
    a.limb[4] &= kLimbMask;
  }
}

// Little-endian 256-bit number with the top bit ignored.
Fe fe_from_bytes(const std::array<std::uint8_t, 32>& b) {
  auto load64 = [&](int at) {
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v |= u64{b[at + i]} << (8 * i);
    return v;
  };
  Fe r;
  r.limb[0] = load64(0) & kLimbMask;
  r.limb[1] = (load64(6) >> 3) & kLimbMask;
  r.limb[2] = (load64(12) >> 6) & kLimbMask;
  r.limb[3] = (load64(19) >> 1) & kLimbMask;
  r.limb[4] = (load64(24) >> 12) & kLimbMask;
  return r;
}

// The unique representative below p, as bytes.
std::array<std::uint8_t, 32> fe_to_bytes(Fe a) {
  carry(a);
  // Now a < 2^255 with every limb below 2^51; it is at least p exactly when
  // a + 19 reaches 2^255.
  u64 q = (a.limb[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.limb[i] + q) >> 51;
  a.limb[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 51;
    a.limb[i] &= kLimbMask;
  }
  a.limb[4] &= kLimbMask;

  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (u64 limb : a.limb) {
    for (int i = 0; i < 51; ++i, ++bit) {
      if ((limb >> i) & 1) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
  carry(r);
  return r;
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Adding 4p keeps every limb positive for carried inputs.
  constexpr u64 kFourP0 = 4 * ((u64{1} << 51) - 19);
  constexpr u64 kFourPi = 4 * ((u64{1} << 51) - 1);
  Fe r;
  r.limb[0] = a.limb[0] + kFourP0 - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + kFourPi - b.limb[i];
  carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const auto& x = a.limb;
  const auto& y = b.limb;
  u128 t[5];
  t[0] = u128{x[0]} * y[0] + u128{19} * (u128{x[1]} * y[4] + u128{x[2]} * y[3] + u128{x[3]} * y[2] + u128{x[4]} * y[1]);
  t[1] = u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{19} * (u128{x[2]} * y[4] + u128{x[3]} * y[3] + u128{x[4]} * y[2]);
  t[2] = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{19} * (u128{x[3]} * y[4] + u128{x[4]} * y[3]);
  t[3] = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] + u128{19} * (u128{x[4]} * y[4]);
  t[4] = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] + u128{x[4]} * y[0];
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kLimbMask;
  }
  t[0] += (t[4] >> 51) * 19;
  t[4] &= kLimbMask;
  t[1] += t[0] >> 51;
  t[0] &= kLimbMask;
  Fe r;
  for (int i = 0; i < 5; ++i) r.limb[i] = static_cast<u64>(t[i]);
  carry(r);
  return r;
}

// a^e with e given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe result = fe_from_u64(1);
  for (int bit = 255; bit >= 0; --bit) {
    result = fe_mul(result, result);
    if ((e[bit / 8] >> (bit % 8)) & 1) result = fe_mul(result, a);
  }
  return result;
}

// Little-endian exponents: p - 2 (inversion), (p - 5) / 8 = 2^252 - 3 (square
// root candidate) and (p - 1) / 4 = 2^253 - 5 (sqrt(-1) = 2^((p-1)/4)).
constexpr std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  for (auto& b : e) b = 0xff;
  e[0] = low;
  e[31] = high;
  return e;
}
constexpr auto kPMinus2 = exponent(0xeb, 0x7f);
constexpr auto kPMinus5Over8 = exponent(0xfd, 0x0f);
constexpr auto kPMinus1Over4 = exponent(0xfb, 0x1f);

bool fe_equal(const Fe& a, const Fe& b) { return fe_to_bytes(a) == fe_to_bytes(b); }
bool fe_is_zero(const Fe& a) { return fe_to_bytes(a) == std::array<std::uint8_t, 32>{}; }

struct CurveConstants {
  Fe d;        // -121665 / 121666
  Fe sqrt_m1;  // a square root of -1
};

const CurveConstants& curve() {
  static const CurveConstants c = [] {
    CurveConstants k;
    const Fe zero;
    Fe minus_121665 = fe_sub(zero, fe_from_u64(121665));
    k.d = fe_mul(minus_121665, fe_pow(fe_from_u64(121666), kPMinus2));
    k.sqrt_m1 = fe_pow(fe_from_u64(2), kPMinus1Over4);
    return k;
  }();
  return c;
}

// y must be below p = 2^255 - 19, i.e. not ed ff .. ff 7f or above.
bool y_is_canonical(const PublicKey& key) {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

}  // namespace

bool is_valid_public_key(const PublicKey& key) {
  if (!y_is_canonical(key)) return false;
  const bool x_sign = (key[31] & 0x80) != 0;
  const Fe y = fe_from_bytes(key);
  const CurveConstants& c = curve();

  // -x^2 + y^2 = 1 + d x^2 y^2  =>  x^2 = (y^2 - 1) / (d y^2 + 1)
  const Fe yy = fe_mul(y, y);
  const Fe u = fe_sub(yy, fe_from_u64(1));
  const Fe v = fe_add(fe_mul(c.d, yy), fe_from_u64(1));

  const Fe v3 = fe_mul(fe_mul(v, v), v);
  const Fe v7 = fe_mul(fe_mul(v3, v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), kPMinus5Over8));

  const Fe vxx = fe_mul(v, fe_mul(x, x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_sub(Fe{}, u))) return false;
    x = fe_mul(x, c.sqrt_m1);
  }
  if (fe_is_zero(x) && x_sign) return false;
  return true;
}

bool verify_signature(const PublicKey& key, base::ByteView message, const Signature& signature) {
  base::init_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace tr::rdv_client
