#pragma once
// The recording master key: one 32-byte secret per installation, kept in the
// OS credential store under the service "com.fernloft.tovak-remote" and the
// account "recording-master-key". Where no credential store works, the key
// lives in an owner-only fallback file, which start-up keeps in an owner-only
// folder of its own (not beside the recordings it protects) and which moves
// into the credential store, and is deleted, as soon as one is available.
//
// The credential store is reached through CredentialStore, so the portable
// logic here is tested with a fake and the application supplies the real one.
// Key files are never overwritten: a fallback file whose key disagrees with the
// credential store is set aside under a new name that no earlier file has.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/record/error.hpp"
#include "tr/record/secret.hpp"

namespace tr::record {

inline constexpr std::string_view kKeyService = "com.fernloft.tovak-remote";
inline constexpr std::string_view kKeyAccount = "recording-master-key";
inline constexpr std::string_view kKeyFileName = "recording-master.key";

// One item of the credential store (service and account fixed at creation).
// Failures carry the store client's own error text.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // Nothing when the store holds no item for the entry.
  virtual tr::base::Result<std::optional<tr::base::Bytes>, std::string> get_secret() = 0;
  virtual tr::base::Result<void, std::string> set_secret(tr::base::ByteView secret) = 0;
};

// The OS credential store (libsecret on Linux); the application passes its
// implementation to start-up.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Fails with the client's text when no entry can be made (no store running).
  virtual tr::base::Result<std::unique_ptr<CredentialEntry>, std::string> entry(std::string_view service,
                                                                              std::string_view account) = 0;
};

// The entry for the master key; Keystore with the client's text when none can
// be made, also when `store` is null (no credential store in this build).
tr::base::Result<std::unique_ptr<CredentialEntry>, RecordError> open_recording_key_store(CredentialStore* store);

// Reconciles the credential store with a fallback file: the store's key wins
// (an equal file is deleted, another one set aside); an empty store takes the
// file's key, or a new one, and the file is deleted once the store gave the key
// back.
tr::base::Result<SecretKey, RecordError> load_or_create_master_key(CredentialEntry& entry,
                                                                   const std::filesystem::path& key_file);

// Reads the fallback file, or creates it (owner-only, in an owner-only folder
// created as needed) with a new key when it cannot be read. A file that is
// there but unreadable or malformed is never replaced.
tr::base::Result<SecretKey, RecordError> read_master_key_file(const std::filesystem::path& key_file);

// The whole start-up sequence: the credential store when it works, else the
// fallback file, after the line "tovak-remote: no OS credential store ({});
// recording key stays in {}" on standard error (once per process).
tr::base::Result<SecretKey, RecordError> load_master_key(CredentialStore* store,
                                                         const std::filesystem::path& key_file);

// The name a disagreeing fallback file is moved to: "<file>.conflict", or
// "<file>.conflict-2", "-3", ... when earlier ones exist.
std::filesystem::path conflict_path(const std::filesystem::path& key_file, unsigned attempt);

}  // namespace tr::record
