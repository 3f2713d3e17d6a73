#pragma once
// The recording master key: one 32-byte secret per installation, kept in the
// OS credential store under the service "com.fernloft.tovak-remote" and the
// account "recording-master-key". Where no credential store works, the key
// lives in an owner-only fallback file, which start-up keeps in an owner-only
// folder of its own (not beside the recordings it protects) and which moves
// into the credential store, and is deleted, as soon as one is available.
//
// The credential store is the Secret Service (tr::host_service). Its own file
// fallback does not count as one here: the key stays in its own file until a
// real credential store appears, and only then moves, so no key is ever left
// behind in a store that a later start would not look in.
// Key files are never overwritten: a fallback file whose key disagrees with the
// credential store is set aside under a new name that no earlier file has.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/host_service/credential_store.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/record/error.hpp"
#include "tr/record/secret.hpp"

namespace tr::record {

inline constexpr std::string_view kKeyService = "com.fernloft.tovak-remote";
inline constexpr std::string_view kKeyAccount = "recording-master-key";
inline constexpr std::string_view kKeyFileName = "recording-master.key";

// The credential store's item for the master key, as raw bytes. Failures
// carry the store client's own error text.
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // Nothing when the store holds no item for the entry.
  virtual tr::base::Result<std::optional<tr::base::Bytes>, std::string> get_secret() = 0;
  virtual tr::base::Result<void, std::string> set_secret(tr::base::ByteView secret) = 0;
};

// The entry for the master key in the Secret Service (the store keeps text,
// so the key is kept as 64 hexadecimal digits; anything else there reads as a
// malformed key). Keystore with the store's note when the opened store is not
// a Secret Service.
tr::base::Result<std::unique_ptr<CredentialEntry>, RecordError> open_recording_key_store(
    const tr::host_service::OpenedCredentialStore& opened);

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
tr::base::Result<SecretKey, RecordError> load_master_key(const tr::host_service::OpenedCredentialStore& opened,
                                                         const std::filesystem::path& key_file);

// The name a disagreeing fallback file is moved to: "<file>.conflict", or
// "<file>.conflict-2", "-3", ... when earlier ones exist.
std::filesystem::path conflict_path(const std::filesystem::path& key_file, unsigned attempt);

}  // namespace tr::record
