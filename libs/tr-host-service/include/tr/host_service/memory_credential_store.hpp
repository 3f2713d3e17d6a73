#pragma once
// A CredentialStore in memory, for tests: it can be told to fail like an
// absent or refusing keychain, and counts writes.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tr/host_service/credential_store.hpp"

namespace tr::host_service {

class MemoryCredentialStore final : public CredentialStore {
 public:
  base::Result<std::optional<std::string>, CredentialError> get(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (failure_) return base::Err{*failure_};
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  base::Result<void, CredentialError> set(std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (failure_ || fail_writes_) return base::Err{failure_ ? *failure_ : CredentialError::failed("write refused")};
    items_[std::string(account)] = std::string(secret);
    ++writes_;
    return base::ok_result;
  }
  base::Result<void, CredentialError> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (failure_) return base::Err{*failure_};
    items_.erase(std::string(account));
    return base::ok_result;
  }

  // Every operation fails with `error` from now on (nullopt: works again).
  void fail_with(std::optional<CredentialError> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Reads work, writes fail.
  void fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::optional<CredentialError> failure_;
  bool fail_writes_ = false;
  int writes_ = 0;
};

}  // namespace tr::host_service
