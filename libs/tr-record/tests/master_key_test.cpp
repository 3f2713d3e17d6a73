/*
 * Checks where the recording master key comes from and where it ends up: an item in a credential
 * store, a fallback key file, or a new random key. The reconciliation tests drive
 * load_or_create_master_key through an in-memory CredentialEntry, while the later ones go through
 * load_master_key, read_master_key_file and open_recording_storage with an opened store. A test
 * sets up the store and the file, loads, then looks at the returned key and at what was left in
 * both places. The table tests share one fixture, so their loops reset the state that an earlier
 * row could leave behind.
 */
#include "tr/record/master_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "record_test_util.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/record/startup.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::ByteView;
using namespace tr::record::testing;

// The master key's item, in memory; it can be told to fail or to lose writes.
class FakeEntry final : public CredentialEntry {
 public:
  // Kept as one aggregate so that a table row can clear the secret and the failure switches
  // together with `state = {}`.
  struct State {
    std::optional<Bytes> secret;
    std::optional<std::string> get_error;
    std::optional<std::string> set_error;
    bool drop_writes = false;
  };
  // A configured error wins over a stored secret. An empty optional is a successful answer meaning
  // that the store has no such item.
  tr::base::Result<std::optional<Bytes>, std::string> get_secret() override {
    if (state.get_error) return tr::base::Err{*state.get_error};
    return state.secret;
  }
  // With drop_writes set this still reports success and leaves the old secret in place, so a
  // caller can notice the loss only by reading the item back.
  tr::base::Result<void, std::string> set_secret(ByteView secret) override {
    if (state.set_error) return tr::base::Err{*state.set_error};
    if (!state.drop_writes) state.secret = Bytes(secret.begin(), secret.end());
    return tr::base::ok_result;
  }
  State state;
};

// Keys made with different fills compare unequal, so the fill value shows which source a loaded
// key came from.
Bytes key_bytes(std::uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

// Creates the parent folder when needed and truncates an existing file, so a test can plant a key
// file again after a load has moved the last one away.
void put_file(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// An absent file and an unreadable one both give nullopt, which lets a table row compare directly
// with an optional expectation.
std::optional<Bytes> get_file(const std::filesystem::path& p) {
  auto r = tr::base::read_file(p);
  if (!r) return std::nullopt;
  return Bytes(r->begin(), r->end());
}

// Keeps only the permission bits. A failed stat gives 0, which cannot match the 0600 or 0700
// expected by the callers.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

Bytes key_of(const SecretKey& k) { return Bytes(k.data(), k.data() + 32); }

// The "keys" folder is not created here, so a load that writes the key file has to make the folder
// as well. Members initialise in order of declaration: key_file needs dir, and secret_service
// copies the pointer held in memory.
class MasterKeyTest : public ::testing::Test {
 protected:
  tr::testsupport::TempDir dir{"tr-record-key"};
  std::filesystem::path key_file = dir.path() / "keys" / "recording-master.key";
  FakeEntry creds;
  // Start-up's view of the credential stores: none, or a Secret Service.
  tr::host_service::OpenedCredentialStore no_store{nullptr, false, "no Secret Service on the session bus"};
  std::shared_ptr<tr::host_service::MemoryCredentialStore> memory =
      std::make_shared<tr::host_service::MemoryCredentialStore>();
  tr::host_service::OpenedCredentialStore secret_service{memory, true, ""};
};

// A valid store key wins over the file. A differing file is set aside under a conflict name, an
// equal one is removed, and a lone file moves into the store.
TEST_F(MasterKeyTest, CredentialStoreAndFallbackFileReconcile) {
  struct Case {
    const char* name;
    std::optional<Bytes> stored;
    std::optional<Bytes> file;
    // When set, the load must fail with exactly this message and the fields below are not looked
    // at, apart from the file itself staying as it was.
    std::optional<std::string> error;
    // Expected afterwards.
    std::optional<Bytes> key;  // nullopt: a new random key
    bool file_left;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"store and file agree", key_bytes(1), key_bytes(1), std::nullopt, key_bytes(1), false, false},
      {"store and file differ", key_bytes(1), key_bytes(2), std::nullopt, key_bytes(1), false, true},
      {"store only", key_bytes(1), std::nullopt, std::nullopt, key_bytes(1), false, false},
      {"file moves into empty store", std::nullopt, key_bytes(3), std::nullopt, key_bytes(3), false, false},
      {"neither: new key in the store", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"store holds 31 bytes", key_bytes(1, 31), key_bytes(1), "wrong key or tampered header", {}, true, false},
      {"file holds 33 bytes", key_bytes(1), key_bytes(1, 33), "wrong key or tampered header", {}, true, false},
  };
  for (const Case& c : cases) {
    // Removes conflict files too. Without this, the one left by "store and file differ" would
    // still be found in the "store only" row and fail its check.
    std::filesystem::remove_all(dir.path() / "keys");
    creds.state = {};
    creds.state.secret = c.stored;
    if (c.file) put_file(key_file, *c.file);
    auto k = load_or_create_master_key(creds, key_file);
    if (c.error) {
      ASSERT_FALSE(k.ok()) << c.name;
      EXPECT_EQ(k.error().message(), *c.error) << c.name;
      EXPECT_EQ(get_file(key_file), c.file) << c.name << ": a malformed key is never replaced";
      // A failed result holds no key, so the checks below, which dereference it, must not run.
      continue;
    }
    ASSERT_TRUE(k.ok()) << c.name << ": " << k.error().message();
    // Only the "neither" row has no expected key, because a random one cannot be predicted. There
    // the next check does the work: the key returned must be the key stored.
    if (c.key) {
      EXPECT_EQ(key_of(*k), *c.key) << c.name;
    }
    EXPECT_EQ(creds.state.secret, key_of(*k)) << c.name;
    EXPECT_EQ(std::filesystem::exists(key_file), c.file_left) << c.name;
    // The conflict file must hold the key that lost. In "store and file differ" that is the file's
    // key of 2s, while the store's key of 1s is returned.
    EXPECT_EQ(get_file(conflict_path(key_file, 1)), c.conflict ? c.file : std::nullopt) << c.name;
  }
}

TEST_F(MasterKeyTest, ConflictFilesAreNeverOverwritten) {
  creds.state.secret = key_bytes(1);
  // The folder is deliberately not cleared between rounds. Keys 2, 3 and 4 each lose against the
  // stored key 1 and must land under the next free conflict name.
  for (std::uint8_t k = 2; k <= 4; ++k) {
    put_file(key_file, key_bytes(k));
    ASSERT_TRUE(load_or_create_master_key(creds, key_file).ok());
  }
  // Index 1 has no number in its name; index 3 ends in "-3".
  EXPECT_EQ(conflict_path(key_file, 1).filename(), "recording-master.key.conflict");
  EXPECT_EQ(conflict_path(key_file, 3).filename(), "recording-master.key.conflict-3");
  EXPECT_EQ(get_file(conflict_path(key_file, 1)), key_bytes(2));
  EXPECT_EQ(get_file(conflict_path(key_file, 2)), key_bytes(3));
  EXPECT_EQ(get_file(conflict_path(key_file, 3)), key_bytes(4));
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(MasterKeyTest, CredentialStoreFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeEntry::State&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read fails", [](auto& s) { s.get_error = "locked"; }, "credential store: locked"},
      {"write fails", [](auto& s) { s.set_error = "read-only"; }, "credential store: read-only"},
      {"write lost", [](auto& s) { s.drop_writes = true; },
       "credential store: credential store did not return the key just written"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "keys");
    put_file(key_file, key_bytes(5));
    // The reset has to come before the row's setup, or it would wipe the failure just configured.
    // The store is then empty, so the load tries to move the file's key into it.
    creds.state = {};
    c.setup(creds.state);
    auto k = load_or_create_master_key(creds, key_file);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().message(), c.error) << c.name;
    // The file keeps the only copy of the key.
    EXPECT_EQ(get_file(key_file), key_bytes(5)) << c.name;
  }
}

TEST_F(MasterKeyTest, WithoutCredentialStoreTheKeyFileIsMadeOwnerOnlyAndWarnedOnce) {
  ::testing::internal::CaptureStderr();
  auto first = load_master_key(no_store, key_file);
  auto second = load_master_key(no_store, key_file);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(key_of(*first) == key_of(*second));
  // The capture spans both loads and the whole text is compared, so a second warning would make
  // this fail.
  EXPECT_EQ(err,
            "tovak-remote: no OS credential store (credential store: no Secret Service on the session bus); "
            "recording key stays in " +
                key_file.string() + "\n");
  EXPECT_EQ(get_file(key_file), key_of(*first));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);

  // A Secret Service appears: the key moves into it (as hex text under the
  // recording account) and the file goes.
  auto moved = load_master_key(secret_service, key_file);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(key_of(*moved), key_of(*first));
  EXPECT_FALSE(std::filesystem::exists(key_file));
  auto stored = memory->get("recording-master-key");
  ASSERT_TRUE(stored.ok());
  // The item is text: 32 key bytes become 64 hex characters.
  EXPECT_EQ(*stored, tr::base::to_hex(key_of(*first)));
  // The file is gone by now, so the same key can only come back out of the store.
  auto again = load_master_key(secret_service, key_file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(key_of(*again), key_of(*first));
}

TEST_F(MasterKeyTest, SecretServiceItem) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  // The first row has the right length, 64, but no hex digits. The second is valid hex, yet 32
  // characters decode to only 16 bytes.
  const std::vector<Case> cases = {
      {"not hex", [&] { (void)memory->set("recording-master-key", std::string(64, 'z')); },
       "wrong key or tampered header"},
      {"32 characters of text", [&] { (void)memory->set("recording-master-key", std::string(32, 'a')); },
       "wrong key or tampered header"},
      {"store refuses", [&] { memory->fail_with(tr::host_service::CredentialError::failed("locked")); },
       "credential store: locked"},
  };
  for (const Case& c : cases) {
    memory = std::make_shared<tr::host_service::MemoryCredentialStore>();
    // secret_service holds its own copy of the pointer, so replacing memory alone would leave the
    // load reading the previous row's store.
    secret_service.store = memory;
    c.setup();
    auto k = load_master_key(secret_service, key_file);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(k.error().message(), c.error) << c.name;
  }
  // The file fallback of the credential stores is not taken for a credential store.
  tr::host_service::OpenedCredentialStore file_store{memory, false, "using the file store"};
  // memory still fails with "locked" from the last row, but the expected error carries the text
  // given with the opened store, so the refusal follows from the false flag.
  auto entry = open_recording_key_store(file_store);
  ASSERT_FALSE(entry.ok());
  EXPECT_EQ(entry.error().message(), "credential store: using the file store");
}

TEST_F(MasterKeyTest, KeyFileWithoutStore) {
  auto none = open_recording_key_store(no_store);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), RecordError::Kind::Keystore);

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> error;
  };
  // An empty file counts as malformed, not as missing. The last row expects the text of EEXIST,
  // the error for creating a name that is already taken, so a file that cannot be read ends in an
  // error and not in a new key.
  const std::vector<Case> cases = {
      {"32 bytes", [&] { put_file(key_file, key_bytes(8)); }, std::nullopt},
      {"empty file", [&] { put_file(key_file, {}); }, "wrong key or tampered header"},
      {"unreadable file in the way",
       [&] {
         put_file(key_file, key_bytes(8));
         std::filesystem::permissions(key_file, std::filesystem::perms::none);
       },
       "i/o: File exists"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "keys");
    c.setup();
    if (c.name == std::string("unreadable file in the way") && ::geteuid() == 0) continue;  // root reads anything
    auto k = read_master_key_file(key_file);
    if (c.error) {
      ASSERT_FALSE(k.ok()) << c.name;
      EXPECT_EQ(k.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(k.ok()) << c.name;
      EXPECT_EQ(key_of(*k), key_bytes(8));
    }
  }
}

}  // namespace
}  // namespace tr::record

namespace tr::record {
namespace {

// Opening storage needs a usable key first: with a malformed key file the result is empty and the
// recordings folder does not appear. Once that file is removed, the same call makes a key and
// creates the folder along with its missing parent.
TEST(RecordingStorageStartup, OpensOrSaysWhyNot) {
  tr::testsupport::TempDir dir{"tr-record-startup"};
  const auto recordings = dir.path() / "data" / "recordings";
  const auto key_file = dir.path() / "keys" / "recording-master.key";
  // A malformed fallback file: no storage, one line naming the cause.
  std::filesystem::create_directories(key_file.parent_path());
  { std::ofstream(key_file) << "short"; }
  ::testing::internal::CaptureStderr();
  const tr::host_service::OpenedCredentialStore no_store{nullptr, false, "none"};
  auto none = open_recording_storage(no_store, recordings, key_file);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(none);
  EXPECT_NE(err.find("tovak-remote: recording storage failed to open: wrong key or tampered header\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(recordings));

  std::filesystem::remove(key_file);
  auto store = open_recording_storage(no_store, recordings, key_file);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->folder, recordings);
  EXPECT_TRUE(std::filesystem::is_directory(recordings));
  // Reading the file again must give the key the storage holds. Otherwise recordings made now
  // could not be opened after a restart.
  auto again = read_master_key_file(key_file);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == store->master_key);
}

}  // namespace
}  // namespace tr::record
