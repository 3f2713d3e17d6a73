/*
 * Finds the recording master key, or makes one, and keeps it either in the OS credential store or
 * in a file. load_master_key picks the path: with a Secret Service store it goes to
 * load_or_create_master_key, otherwise to read_master_key_file. On the store path an existing key
 * file is adopted, deleted or moved aside, and it is deleted only after the store has been seen to
 * hold the same key. Plain buffers that held the key are zeroed after use, and folder changes are
 * fsynced so that they last through a crash.
 */
#include "tr/record/master_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::Err;

constexpr unsigned kMaxConflictNames = 1000;

// Zeroes the raw key on every way out of the scope, early error returns included. An ordinary
// destructor would leave the bytes in freed memory.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// Nothing when the file is missing.
tr::base::Result<std::optional<SecretKey>, RecordError> read_key_file(const std::filesystem::path& path) {
  auto r = tr::base::read_file(path);
  if (!r) {
    // Only ENOENT counts as "no file". Any other failure has to stop the caller, which would
    // otherwise take the key for absent and create a new one.
    if (r.error().err == ENOENT) return std::optional<SecretKey>{};
    return Err{RecordError::io_errno(r.error().err != 0 ? r.error().err : EIO)};
  }
  std::string& text = *r;
  bool good = text.size() == SecretKey::kSize;
  std::optional<SecretKey> key;
  if (good)
    key = SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                    SecretKey::kSize));
  // Wiped before the size verdict is returned, so a file of the wrong length leaves no copy in
  // memory either.
  sodium_memzero(text.data(), text.size());
  if (!good) return Err{RecordError::key()};
  return key;
}

// fsync on a file does not cover its directory entry, so a create, rename or unlink needs the
// folder synced as well. A bare file name has no parent path and is skipped.
tr::base::Result<void, RecordError> flush_folder(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) return tr::base::ok_result;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{RecordError::io_errno(errno)};
  int rc = ::fsync(fd);
  // Saved now because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Err{RecordError::io_errno(e)};
  return tr::base::ok_result;
}

tr::base::Result<void, RecordError> delete_key_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Err{RecordError::io_errno(errno)};
  return flush_folder(path);
}

// Moves the file aside under the first conflict name not yet taken; never
// replaces an existing file.
tr::base::Result<void, RecordError> set_aside_key_file(const std::filesystem::path& path) {
  for (unsigned attempt = 1; attempt <= kMaxConflictNames; ++attempt) {
    std::filesystem::path target = conflict_path(path, attempt);
    // RENAME_NOREPLACE makes the check and the move one atomic step. A name that is taken gives
    // EEXIST and the loop tries the next; any other error ends the search.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return flush_folder(path);
    if (errno != EEXIST) return Err{RecordError::io_errno(errno)};
  }
  return Err{RecordError::io_errno(EEXIST)};
}

// Creates the folder and its missing parents, each owner-only (0700).
tr::base::Result<void, RecordError> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Goes from the top down: a/b/c makes a, then a/b, then a/b/c. A part that already exists is
  // accepted with the mode it has.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err{RecordError::io_errno(errno)};
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err{RecordError::io_errno(errno)};
  if (!S_ISDIR(st.st_mode)) return Err{RecordError::io_errno(ENOTDIR)};
  return tr::base::ok_result;
}

std::optional<SecretKey> as_key(const Bytes& b) {
  if (b.size() != SecretKey::kSize) return std::nullopt;
  return SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(b.data(), SecretKey::kSize));
}

// The master key's item, kept as hexadecimal text.
class SecretServiceKeyEntry final : public CredentialEntry {
 public:
  explicit SecretServiceKeyEntry(std::shared_ptr<tr::host_service::CredentialStore> store) : store_(std::move(store)) {}
  // Keeps three results apart: a store error, no item at all, and an item. A malformed item comes
  // back as present but empty, so load_or_create_master_key reports a bad key instead of writing a
  // new one over it.
  tr::base::Result<std::optional<Bytes>, std::string> get_secret() override {
    auto r = store_->get(kKeyAccount);
    if (!r) return Err{r.error().message()};
    if (!r->has_value()) return std::optional<Bytes>{};
    std::string& text = **r;
    // Not 64 hex digits: no key of 32 bytes (reported as a malformed key).
    Bytes out = tr::base::from_hex(text).value_or(Bytes{});
    if (out.size() != SecretKey::kSize) {
      if (!out.empty()) sodium_memzero(out.data(), out.size());
      out.clear();
    }
    sodium_memzero(text.data(), text.size());
    return std::optional<Bytes>(std::move(out));
  }
  tr::base::Result<void, std::string> set_secret(tr::base::ByteView secret) override {
    std::string text = tr::base::to_hex(secret);
    auto r = store_->set(kKeyAccount, text);
    // Wiped before the result is looked at, so the hexadecimal copy goes away on failure too.
    sodium_memzero(text.data(), text.size());
    if (!r) return Err{r.error().message()};
    return tr::base::ok_result;
  }

 private:
  std::shared_ptr<tr::host_service::CredentialStore> store_;
};

}  // namespace

std::filesystem::path conflict_path(const std::filesystem::path& key_file, unsigned attempt) {
  // "recording-master.key" -> "recording-master.key.conflict"
  std::string name = key_file.string() + ".conflict";
  // Attempts 1, 2 and 3 give ".conflict", ".conflict-2" and ".conflict-3".
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

tr::base::Result<std::unique_ptr<CredentialEntry>, RecordError> open_recording_key_store(
    const tr::host_service::OpenedCredentialStore& opened) {
  if (!opened.store || !opened.secret_service)
    return Err{RecordError::keystore(opened.note.empty() ? "no Secret Service" : opened.note)};
  return std::unique_ptr<CredentialEntry>(std::make_unique<SecretServiceKeyEntry>(opened.store));
}

tr::base::Result<SecretKey, RecordError> load_or_create_master_key(CredentialEntry& entry,
                                                                   const std::filesystem::path& key_file) {
  // Read before the store, so an unreadable or malformed file ends the call while the store is
  // still unchanged.
  auto file = read_key_file(key_file);
  if (!file) return Err{std::move(file).error()};
  auto secret = entry.get_secret();
  if (!secret) return Err{RecordError::keystore(secret.error())};

  if (secret->has_value()) {
    WipedBytes held{std::move(**secret)};
    auto key = as_key(held.bytes);
    if (!key) return Err{RecordError::key()};
    if (file->has_value()) {
      // The stored key wins. A file with the same key is redundant and goes; a different key is
      // kept under a conflict name, as the file may be its only copy.
      auto r = **file == *key ? delete_key_file(key_file) : set_aside_key_file(key_file);
      if (!r) return Err{std::move(r).error()};
    }
    return std::move(*key);
  }

  // The store is empty here: a key from the file is adopted, so that it stays the same, and only
  // without one is a random key drawn.
  SecretKey key;
  if (file->has_value())
    key = **file;
  else
    tr::base::random_bytes(key.span());
  if (auto r = entry.set_secret(key.view()); !r) return Err{RecordError::keystore(r.error())};
  // Reads the key back and compares it before the file is touched. Until then the file may be the
  // only lasting copy, so a store that accepts a write but loses it must not lead to the delete
  // below.
  auto back = entry.get_secret();
  if (!back) return Err{RecordError::keystore(back.error())};
  std::optional<SecretKey> stored;
  if (back->has_value()) {
    WipedBytes held{std::move(**back)};
    stored = as_key(held.bytes);
  }
  if (!stored || !(*stored == key))
    return Err{RecordError::keystore("credential store did not return the key just written")};
  if (file->has_value()) {
    if (auto r = delete_key_file(key_file); !r) return Err{std::move(r).error()};
  }
  return key;
}

tr::base::Result<SecretKey, RecordError> read_master_key_file(const std::filesystem::path& key_file) {
  auto file = tr::base::read_file(key_file);
  if (file) {
    std::string& text = *file;
    bool good = text.size() == SecretKey::kSize;
    std::optional<SecretKey> key;
    if (good)
      key = SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(
          reinterpret_cast<const std::uint8_t*>(text.data()), SecretKey::kSize));
    sodium_memzero(text.data(), text.size());
    if (!good) return Err{RecordError::key()};
    return std::move(*key);
  }
  // Only the owner may even list the key's folder.
  std::filesystem::path dir = key_file.parent_path();
  if (!dir.empty()) {
    if (auto r = make_private_dirs(dir); !r) return Err{std::move(r).error()};
  }
  SecretKey key;
  tr::base::random_bytes(key.span());
  // O_EXCL: a file that is there but could not be read is never replaced.
  int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{RecordError::io_errno(errno)};
  std::size_t done = 0;
  // write may take fewer bytes than asked for, so each round goes on from done.
  while (done < SecretKey::kSize) {
    ssize_t w = ::write(fd, key.data() + done, SecretKey::kSize - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The error is kept before close and unlink can change errno. The partial file is removed
      // because a later call would reject it for its size.
      int e = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(key_file.c_str());
      return Err{RecordError::io_errno(e)};
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(key_file.c_str());
    return Err{RecordError::io_errno(e)};
  }
  if (::close(fd) != 0) return Err{RecordError::io_errno(errno)};
  // The contents were synced first, now the folder entry; the new key is handed out only after
  // both.
  if (auto r = flush_folder(key_file); !r) return Err{std::move(r).error()};
  return key;
}

tr::base::Result<SecretKey, RecordError> load_master_key(const tr::host_service::OpenedCredentialStore& opened,
                                                         const std::filesystem::path& key_file) {
  auto entry = open_recording_key_store(opened);
  // Once the store has opened, its errors go to the caller. Falling back to the file at this point
  // could create a second key beside the stored one.
  if (entry) return load_or_create_master_key(**entry, key_file);
  static std::atomic<bool> warned{false};
  // exchange returns the old value, so one caller per process logs this, even with several
  // threads.
  if (!warned.exchange(true))
    tr::base::diag("no OS credential store (" + entry.error().message() + "); recording key stays in " +
                   key_file.string());
  return read_master_key_file(key_file);
}

}  // namespace tr::record
