#pragma once
// The Linux credential stores. SecretServiceStore keeps each secret as an item
// of the user's default Secret Service collection (gnome-keyring, KWallet, ...)
// with the attributes service and account. FileCredentialStore is the fallback
// for machines without a Secret Service: one JSON file, mode 0600, in a 0700
// folder of the application's data folder. open_credential_store picks one and
// says which.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "tr/host_service/credential_store.hpp"

namespace tr::host_service {

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(kKeychainService)) : service_(std::move(service)) {}
  base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) override;
  base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) override;
  base::Result<void, CredentialError> remove(std::string_view account) override;

 private:
  std::string service_;
};

inline constexpr std::string_view kCredentialFileName = "credentials.json";

// The file holds {"<service>": {"<account>": "<secret>", ...}, ...}. A file that
// does not read as that is reported, never overwritten.
class FileCredentialStore final : public CredentialStore {
 public:
  FileCredentialStore(std::filesystem::path path, std::string service = std::string(kKeychainService))
      : path_(std::move(path)), service_(std::move(service)) {}
  base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) override;
  base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) override;
  base::Result<void, CredentialError> remove(std::string_view account) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  base::Result<void, CredentialError> update(std::string_view account, const std::optional<std::string_view>& secret);
  std::filesystem::path path_;
  std::string service_;
};

struct OpenedCredentialStore {
  std::shared_ptr<CredentialStore> store;
  bool secret_service = false;  // false: the file fallback
  std::string note;             // one line saying which store serves and why
  std::filesystem::path file;   // the fallback's file; empty with the Secret Service
};

// Uses the Secret Service when one answers on the session bus and stores a
// probe item, else the file app_data_dir()/credentials.json; the choice is
// written to standard error when it is the fallback.
OpenedCredentialStore open_credential_store(std::string service = std::string(kKeychainService));

}  // namespace tr::host_service
