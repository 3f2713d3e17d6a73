/*
 * Runs one fixed sequence of checks against stores that a caller's factory hands out, so each
 * implementation is held to the same behaviour. The factory is called twice, with two service
 * names, and one account then goes through absent, set, replaced and removed. A second account and
 * the second service show that neither is affected by the first. Each step builds on the state the
 * earlier ones left, so their order matters.
 */
#pragma once
// What every CredentialStore must do, run against each implementation.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "tr/host_service/credential_store.hpp"

namespace tr::host_service {

// `make(service)` gives a store of that keychain service on one shared backing.
inline void check_credential_store_contract(
    const std::function<std::shared_ptr<CredentialStore>(const std::string&)>& make) {
  auto store = make(std::string(kKeychainService));
  auto other_service = make("com.example.other");
  auto get = [](CredentialStore& s, std::string_view account) {
    auto r = s.get(account);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    // This text equals neither nullopt nor a secret used below, so a failed read also fails the
    // caller's comparison.
    return r.ok() ? *r : std::optional<std::string>{"<error>"};
  };

  EXPECT_EQ(get(*store, "never-set"), std::nullopt) << "an account never set is absent, not an error";
  ASSERT_TRUE(store->remove("never-set").ok()) << "removing what is not there succeeds";
  EXPECT_EQ(get(*store, "never-set"), std::nullopt);

  ASSERT_TRUE(store->set("unattended-password", "first").ok());
  ASSERT_TRUE(store->set("unattended-password", "second").ok());
  EXPECT_EQ(get(*store, "unattended-password"), "second") << "a second set replaces the secret";

  ASSERT_TRUE(store->set("recording-master-key", "Schlüssel ✓ \"quoted\"").ok());
  EXPECT_EQ(get(*store, "recording-master-key"), "Schlüssel ✓ \"quoted\"") << "accounts are independent, UTF-8 kept";
  EXPECT_EQ(get(*other_service, "unattended-password"), std::nullopt) << "another service sees nothing of ours";

  ASSERT_TRUE(store->remove("unattended-password").ok());
  EXPECT_EQ(get(*store, "unattended-password"), std::nullopt);
  EXPECT_EQ(get(*store, "recording-master-key"), "Schlüssel ✓ \"quoted\"");
  ASSERT_TRUE(store->remove("recording-master-key").ok());
}

}  // namespace tr::host_service
