#pragma once
// The Linux credential stores. SecretServiceStore keeps each secret as an item
// of the user's default Secret Service collection (gnome-keyring, KWallet, ...)
// with the attributes service and account. FileCredentialStore is the fallback
// for machines without a Secret Service: one JSON file, mode 0600, in a 0700
// folder of the application's data folder. open_credential_store picks one and
// says which; ChosenCredentialStore picks it without holding anyone up.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "tr/base/stop.hpp"
#include "tr/host_service/credential_store.hpp"

namespace tr::host_service {

// Each call blocks while the Secret Service works (a bus that does not answer
// holds it for the bus's time-out); once `stop` is asked, a call under way
// ends at once as Unavailable.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(kKeychainService),
                              std::stop_token stop = base::process_stop_token())
      : service_(std::move(service)), stop_(std::move(stop)) {}
  base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) override;
  base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) override;
  base::Result<void, CredentialError> remove(std::string_view account) override;

 private:
  std::string service_;
  std::stop_token stop_;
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
// The same choice; nothing when `stop` was asked before it was made (the
// probe's calls end at once then).
std::optional<OpenedCredentialStore> pick_credential_store(std::string service, std::stop_token stop);

// The store a pick chooses, chosen on a thread of its own ("tr-cred-choose"),
// so that nobody waits for a keyring that does not answer but what needs a
// secret. Every operation waits for the choice, then goes to the chosen
// store: where secrets live is decided once per run, never some in each.
// Once the program closes (or this goes) before the choice, operations fail
// as Unavailable.
class ChosenCredentialStore final : public CredentialStore {
 public:
  using Pick = std::function<std::optional<OpenedCredentialStore>(std::stop_token)>;
  explicit ChosenCredentialStore(Pick pick);
  // Stops the pick and waits for it.
  ~ChosenCredentialStore() override;
  ChosenCredentialStore(const ChosenCredentialStore&) = delete;
  ChosenCredentialStore& operator=(const ChosenCredentialStore&) = delete;

  base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) override;
  base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) override;
  base::Result<void, CredentialError> remove(std::string_view account) override;

  // The choice once made; nothing while it is being made, or after it stopped.
  std::optional<OpenedCredentialStore> chosen() const;
  // Waits for the choice; nothing when it stopped, or `stop` was asked, first.
  std::optional<OpenedCredentialStore> wait_chosen(std::stop_token stop = base::process_stop_token()) const;

 private:
  base::Result<std::shared_ptr<CredentialStore>, CredentialError> store() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any chosen_cv_;
  bool done_ = false;
  std::optional<OpenedCredentialStore> chosen_;
  std::stop_source stop_;
  // The program's close stops the pick too.
  std::optional<std::stop_callback<std::function<void()>>> on_close_;
  std::thread thread_;
};

// pick_credential_store for `service` as a ChosenCredentialStore.
std::shared_ptr<ChosenCredentialStore> choose_credential_store(std::string service = std::string(kKeychainService));

}  // namespace tr::host_service
