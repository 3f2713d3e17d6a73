#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "credential_contract.hpp"
#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/host_service/password.hpp"
#include "tr/host_service/linux_credential_store.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/host_service/paths.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::TempDir;

TEST(CredentialStore, MemoryStoreKeepsTheContract) {
  // One backing map per service, as a keychain separates services.
  std::map<std::string, std::shared_ptr<MemoryCredentialStore>> stores;
  check_credential_store_contract([&](const std::string& service) -> std::shared_ptr<CredentialStore> {
    auto& s = stores[service];
    if (!s) s = std::make_shared<MemoryCredentialStore>();
    return s;
  });
}

TEST(CredentialStore, FileStoreKeepsTheContractInAnOwnerOnlyFile) {
  TempDir dir;
  const fs::path path = dir.path() / "data" / "credentials.json";
  check_credential_store_contract(
      [&](const std::string& service) { return std::make_shared<FileCredentialStore>(path, service); });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CredentialStore, DamagedFileIsReportedAndNeverOverwritten) {
  TempDir dir;
  const fs::path path = dir.path() / "credentials.json";
  struct Case {
    const char* what;
    const char* content;
  };
  const Case cases[] = {
      {"not JSON", "{\"com.fernloft.tovak-remote\": "},
      {"not an object", "[]"},
      {"service not an object", R"({"com.fernloft.tovak-remote": "x"})"},
      {"secret not text", R"({"com.fernloft.tovak-remote": {"a": 5}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(path, c.content).ok());
    FileCredentialStore store(path);
    auto g = store.get("a");
    ASSERT_FALSE(g.ok()) << c.what;
    EXPECT_EQ(g.error().kind, CredentialError::Kind::Failed) << c.what;
    EXPECT_NE(g.error().text.find("damaged"), std::string::npos) << c.what << ": " << g.error().text;
    EXPECT_FALSE(store.set("a", "b").ok()) << c.what;
    EXPECT_FALSE(store.remove("a").ok()) << c.what;
    EXPECT_EQ(*base::read_file(path), c.content) << c.what;
  }
}

// Another process keeps the file's lock (a stopped program in the middle of
// a write): setting or removing the password waits its bounded time, then
// says in words, with no path, that the file is in use; what was stored
// stays as it was.
TEST(CredentialStore, AFileLockedElsewhereIsSaidInWordsAndChangesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "credentials.json";
  FileCredentialStore store(path);
  ASSERT_TRUE(store_unattended_password(store, "first-Password-1").ok());
  const auto before = base::read_file(path);
  ASSERT_TRUE(before.ok());
  // flock belongs to the open file: another descriptor of this process
  // holds it as another process would.
  const base::FileLock held(path.string() + ".lock", base::FileLock::Open::CreateIfMissing, {});
  ASSERT_TRUE(held.held());
  struct Case {
    const char* what;
    std::function<std::string()> act;
  };
  const Case cases[] = {
      {"a new password",
       [&] {
         auto r = store_unattended_password(store, "second-Password-2");
         return r ? std::string() : r.error().text;
       }},
      {"the password removed",
       [&] {
         auto r = store.remove(kUnattendedPasswordAccount);
         return r ? std::string() : credential_error_text(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), kCredentialFileBusyText);
    EXPECT_EQ(base::read_file(path).value(), *before);
    EXPECT_TRUE(verify_unattended_password(store, "first-Password-1"));
  }
}

TEST(CredentialStore, NoSecretServiceMeansUnavailableAndTheFileFallback) {
  TempDir dir;
  // A session bus address where nothing listens: no Secret Service to reach.
  const std::string bus = "unix:path=" + (dir.path() / "no-bus").string();
  EnvVar dbus("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
  EnvVar data("XDG_DATA_HOME", (dir.path() / "data").c_str());

  SecretServiceStore direct;
  auto g = direct.get("unattended-password");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, CredentialError::Kind::Unavailable) << g.error().text;

  {
    // No address at all and no display to start a bus for: unavailable too.
    EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    EnvVar no_display("DISPLAY", nullptr);
    EnvVar no_runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    auto r = direct.get("unattended-password");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CredentialError::Kind::Unavailable) << r.error().text;
    // A display but no bus: GLib tries to start one (dbus-launch), and
    // whether that program is missing or starts a bus without a Secret
    // Service, there is still no store.
    EnvVar display("DISPLAY", ":97");
    auto d = direct.get("unattended-password");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, CredentialError::Kind::Unavailable) << d.error().text;
  }

  auto opened = open_credential_store();
  EXPECT_FALSE(opened.secret_service);
  EXPECT_NE(opened.note.find("no usable Secret Service"), std::string::npos) << opened.note;
  EXPECT_NE(opened.note.find((app_data_dir() / "credentials.json").string()), std::string::npos) << opened.note;
  ASSERT_TRUE(opened.store->set("unattended-password", "phc").ok());
  EXPECT_EQ(*opened.store->get("unattended-password").value(), "phc");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "tovak-remote" / "credentials.json"));
}

// Where secrets live is chosen once, off the caller's thread: until then
// every operation waits, so none lands in a store that is not the one chosen.
TEST(ChosenCredentialStore, OperationsWaitForTheChoiceAndThenGoToTheChosenStore) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ChosenCredentialStore chosen([&](std::stop_token) -> std::optional<OpenedCredentialStore> {
    released.wait();
    return OpenedCredentialStore{memory, false, "the file", "/keys/credentials.json"};
  });
  EXPECT_FALSE(chosen.chosen()) << "not known before the pick ends";
  auto set = std::async(std::launch::async, [&] { return chosen.set("unattended-password", "phc"); });
  EXPECT_EQ(set.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(memory->get("unattended-password").value().has_value());
  release.set_value();
  EXPECT_TRUE(set.get().ok());
  EXPECT_EQ(memory->get("unattended-password").value(), std::optional<std::string>("phc"));
  ASSERT_TRUE(chosen.chosen());
  EXPECT_FALSE(chosen.chosen()->secret_service);
  EXPECT_EQ(chosen.chosen()->file, "/keys/credentials.json");
  EXPECT_EQ(chosen.get("unattended-password").value(), std::optional<std::string>("phc"));
}

// A pick that never ends holds no one who gives up (the program closing),
// and the store goes without waiting for it.
TEST(ChosenCredentialStore, AWaitThatIsStoppedAndAStoreThatGoesEndAtOnce) {
  auto chosen = std::make_unique<ChosenCredentialStore>([](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return std::optional<OpenedCredentialStore>{};
  });
  std::stop_source closing;
  auto waiting = std::async(std::launch::async, [&] { return chosen->wait_chosen(closing.get_token()); });
  closing.request_stop();
  EXPECT_FALSE(waiting.get());
  chosen.reset();
}

}  // namespace
}  // namespace tr::host_service
