#include "tr/rdv_client/device_key.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"

namespace tr::rdv_client {

namespace fs = std::filesystem;

DeviceKey DeviceKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  base::init_sodium();
  DeviceKey key;
  key.seed_ = seed;
  // libsodium derives the pair exactly as RFC 8032 does (SHA-512 of the seed,
  // clamped scalar times the base point) and wipes the intermediate hash.
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

DeviceKey DeviceKey::generate() {
  auto seed = base::random_array<32>();
  DeviceKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

DeviceKey::~DeviceKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Signature DeviceKey::sign(base::ByteView message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

namespace {

// The seed as the key file holds it: 64 lower-case hex digits and a line feed.
std::string key_file_text(const DeviceKey& key) { return base::to_hex(key.seed()) + "\n"; }

// Writes a new key unless a key file has appeared meanwhile: false then (the
// other process of the program that starts at the same moment made it), and
// the caller takes that one, so that both are one device.
bool save_new_key(const fs::path& path, const DeviceKey& key) {
  // The key's folder is owner-only, ancestors included; a failure shows in the write below.
  if (!path.parent_path().empty()) (void)base::create_private_directories(path.parent_path());
  auto saved = base::create_file_atomic(path, key_file_text(key), 0600);
  if (!saved.ok()) {
    base::diag("could not save the new device key, it serves this run only: " + saved.error().text);
    return true;
  }
  return *saved;
}

// Another process making a key at the same moment is waited for this many
// times before a key of this run's own is used.
constexpr int kMaxKeyRaces = 3;

// Renames `path` to the first of "<path>.bad", "<path>.bad.1", ... that does
// not exist, never replacing a file.
fs::path move_aside(const fs::path& path, std::error_code& ec) {
  constexpr int kMaxAsideNames = 1000;
  for (int n = 0; n < kMaxAsideNames; ++n) {
    fs::path aside = path.string() + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      ec.clear();
      return aside;
    }
    if (errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return {};
    }
  }
  ec = std::make_error_code(std::errc::file_exists);
  return {};
}

// Parses the file content; nullopt when it does not hold a usable seed.
std::optional<std::array<std::uint8_t, 32>> parse_seed(const std::string& text) {
  std::string hex = base::trim(text);
  std::array<std::uint8_t, 32> seed{};
  if (!base::from_hex_exact(hex, seed)) return std::nullopt;
  return seed;
}

}  // namespace

DeviceKey load_device_key(const fs::path& path) {
  // A key file that others can read gives the device's identity away; it is
  // taken back before the key is used.
  if (auto restricted = base::restrict_to_owner(path); restricted.ok() && *restricted)
    base::diag(
        base::fill("the device key {} was readable by other users; restricted it to its owner (0600)", path.string()));
  for (int race = 0;; ++race) {
    auto content = base::read_file(path);
    if (!content.ok()) {
      if (content.error().err == ENOENT) {
        DeviceKey key = DeviceKey::generate();
        if (save_new_key(path, key) || race + 1 >= kMaxKeyRaces) return key;
        continue;  // another process made the key first: it is read
      }
      // The file exists but cannot be read now (permissions, I/O): it may well
      // hold this device's identity, so it is never overwritten.
      base::diag("cannot read the device key, using a temporary key for this run: " + content.error().text);
      return DeviceKey::generate();
    }

    if (auto seed = parse_seed(*content)) {
      DeviceKey key = DeviceKey::from_seed(*seed);
      sodium_memzero(seed->data(), seed->size());
      sodium_memzero(content->data(), content->size());
      return key;
    }

    // Unusable content is kept beside the new key rather than lost.
    // An earlier "<path>.bad" may be the only copy of an older identity: the
    // file goes to the first free name of "<path>.bad", "<path>.bad.1", ...
    std::error_code ec;
    const fs::path aside = move_aside(path, ec);
    DeviceKey key = DeviceKey::generate();
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory && race + 1 < kMaxKeyRaces) continue;  // moved by another
      base::diag("the device key file is unusable and could not be moved aside, using a temporary key for this run: " +
                 ec.message());
      return key;
    }
    base::diag(base::fill("the device key file was unusable; kept it as {} and made a new key", aside.string()));
    if (save_new_key(path, key) || race + 1 >= kMaxKeyRaces) return key;
  }
}

}  // namespace tr::rdv_client
