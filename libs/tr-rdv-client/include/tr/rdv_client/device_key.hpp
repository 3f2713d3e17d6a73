#pragma once
// The device's long-term Ed25519 key. It proves this device to the rendezvous
// service, to the other computer in every key exchange and in signed refusals.

#include <array>
#include <cstdint>
#include <filesystem>

#include "tr/base/bytes.hpp"

namespace tr::rdv_client {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

class DeviceKey {
 public:
  // Derives the key pair from a 32-byte seed (RFC 8032).
  static DeviceKey from_seed(const std::array<std::uint8_t, 32>& seed);
  // A fresh key from the OS random source.
  static DeviceKey generate();

  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  ~DeviceKey();

  // Plain Ed25519 (no context, no pre-hash); deterministic.
  Signature sign(base::ByteView message) const;
  const PublicKey& public_key() const { return public_key_; }
  // The seed, for writing the key file.
  const std::array<std::uint8_t, 32>& seed() const { return seed_; }

 private:
  DeviceKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> secret_{};  // libsodium's seed || public key form
  PublicKey public_key_{};
};

// Loads the key from `path` ("device.key": 64 hex digits and a line feed) or
// makes a new one. Never fails: a missing or unusable file gets a new key.
// A file that exists but cannot be read is left alone (the new key serves this
// run only); unusable content is moved aside to "<path>.bad" (or, when that
// exists, the first free "<path>.bad.N") before the new key is written. A key
// file readable by others is restricted to its owner first, with one line on
// standard error. Two processes of the program making the key at the same
// moment end with one key: the first to write it wins, the other takes it.
DeviceKey load_device_key(const std::filesystem::path& path);

// True when the 32 bytes decode as an Ed25519 point.
bool is_valid_public_key(const PublicKey& key);
// Verifies a plain Ed25519 signature.
bool verify_signature(const PublicKey& key, base::ByteView message, const Signature& signature);

}  // namespace tr::rdv_client
