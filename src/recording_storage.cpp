/*
 * Finds or makes the master key for recordings and prepares the folder they go in. The credential
 * store is tried first; only when it cannot be opened does the key come from a private file.
 * Copies of the key are wiped on the main paths once they have been handed on, and a key is
 * returned only after it has been stored.
 */
#include "recording_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "xdg_paths.hpp"

namespace tr::app {
namespace fs = std::filesystem;

// Moving a std::array copies it, so a moved-from object still holds the key until this wipes it.
RecordingStorage::~RecordingStorage() { sodium_memzero(master_key.data(), master_key.size()); }

base::Result<MasterKey, std::string> read_master_key_file(const fs::path& path) {
  MasterKey key{};
  if (auto bytes = base::read_file(path)) {
    // A wrong length stops here instead of making a new key: a 31-byte file gives "holds 31 bytes,
    // not 32".
    if (bytes->size() != kMasterKeyBytes) {
      const std::size_t n = bytes->size();
      sodium_memzero(bytes->data(), bytes->size());
      return base::Err{"the recording key file " + path.string() + " holds " + std::to_string(n) +
                       " bytes, not 32"};
    }
    std::memcpy(key.data(), bytes->data(), key.size());
    sodium_memzero(bytes->data(), bytes->size());
    return key;
  }
  // Reached when the file is missing, but also when it exists and cannot be read; the exclusive
  // create below tells the two apart.
  if (auto made = make_private_folder(path.parent_path()); !made) return base::Err{made.error()};
  base::random_bytes(key);
  // O_EXCL: a file that exists but cannot be read now is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err{"cannot create " + path.string() + ": " + std::strerror(errno)};
  // A short write counts as failure, and fsync comes before success so that no recording depends
  // on a key that a power cut could lose.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Kept because close and unlink may overwrite errno.
  const int saved_errno = errno;
  ::close(fd);
  // A partial file left behind, say 10 of 32 bytes, would make the next start fail on its length.
  if (!written) {
    ::unlink(path.c_str());
    return base::Err{"cannot write " + path.string() + ": " + std::strerror(saved_errno)};
  }
  return key;
}

base::Result<MasterKey, std::string> load_or_create_master_key(MasterKeyEntry& entry, const fs::path& key_file) {
  auto held = entry.get();
  // A failing store is not taken for an empty one; otherwise a new key could replace one that is
  // still there.
  if (!held) return base::Err{held.error()};
  if (*held) return **held;
  MasterKey key{};
  // The file is left in place after its key is taken over, so a later start without a credential
  // store still finds the same key.
  if (auto bytes = base::read_file(key_file); bytes && bytes->size() == kMasterKeyBytes) {
    std::memcpy(key.data(), bytes->data(), key.size());
    sodium_memzero(bytes->data(), bytes->size());
  } else {
    base::random_bytes(key);
  }
  // A key that could not be stored is not used, since what it protects could not be opened on the
  // next run.
  if (auto stored = entry.set(key); !stored) return base::Err{stored.error()};
  return key;
}

namespace {

class SecretServiceEntry final : public MasterKeyEntry {
 public:
  base::Result<std::optional<MasterKey>, std::string> get() override {
    auto text = store_.get(kRecordingKeyAccount);
    if (!text) return base::Err{text.error().text};
    // Success with nothing inside, which lets load_or_create_master_key go on to fill the entry.
    if (!*text) return std::optional<MasterKey>();
    MasterKey key{};
    const bool ok = base::from_hex_exact(**text, key);
    sodium_memzero((*text)->data(), (*text)->size());
    if (!ok) return base::Err{std::string("the stored recording key is not 64 hex digits")};
    return std::optional<MasterKey>(key);
  }
  base::Result<void, std::string> set(const MasterKey& key) override {
    std::string hex = base::to_hex(key);
    auto stored = store_.set(kRecordingKeyAccount, hex);
    sodium_memzero(hex.data(), hex.size());
    if (!stored) return base::Err{stored.error().text};
    return base::ok_result;
  }

 private:
  host_service::SecretServiceStore store_;
};

}  // namespace

// Only Unavailable counts as having no store. Other errors pass here and come up again in get(),
// where they fail start-up instead of quietly switching to the key file.
base::Result<std::unique_ptr<MasterKeyEntry>, std::string> open_secret_service_entry() {
  host_service::SecretServiceStore probe;
  if (auto r = probe.get(kRecordingKeyAccount);
      !r && r.error().kind == host_service::CredentialError::Kind::Unavailable)
    return base::Err{r.error().text};
  return std::unique_ptr<MasterKeyEntry>(std::make_unique<SecretServiceEntry>());
}

base::Result<RecordingStorage, std::string> open_recording_storage(const fs::path& data_dir,
                                                                   const OpenMasterKeyEntry& open_entry) {
  RecordingStorage s;
  s.recordings_dir = data_dir / "recordings";
  s.policy_file = s.recordings_dir / "policy.json";
  s.key_file = data_dir / "keys" / "recording-master.key";
  // An empty function is turned into a failed open, so both cases share the key-file branch.
  auto entry = open_entry ? open_entry()
                          : base::Result<std::unique_ptr<MasterKeyEntry>, std::string>(
                                base::Err{std::string("no credential store in this build")});
  base::Result<MasterKey, std::string> key = MasterKey{};
  if (!entry) {
    base::diag("no OS credential store (" + entry.error() + "); recording key stays in " + s.key_file.string());
    key = read_master_key_file(s.key_file);
  } else {
    key = load_or_create_master_key(**entry, s.key_file);
  }
  if (!key) return base::Err{key.error()};
  s.master_key = *key;
  sodium_memzero(key->data(), key->size());
  if (auto made = make_private_folder(s.recordings_dir); !made) return base::Err{made.error()};
  return s;
}

}  // namespace tr::app
