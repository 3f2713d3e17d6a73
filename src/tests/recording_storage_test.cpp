/*
 * Checks where the recording master key comes from and how it is kept on disk. The tests drive
 * open_recording_storage on a fresh temporary directory and load_or_create_master_key with a fake
 * store, then compare keys, paths, permissions and errors. They cover a start without a credential
 * store, a key file of the wrong length, and a store that is empty, filled or failing.
 */
#include "recording_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions; for a path that cannot be read
  // by stat the zeroed struct gives 0, which matches none of the modes expected here.
  return st.st_mode & 0777;
}

// A credential store in memory: an empty `held` means that no key is stored yet, which is a
// success, while `broken` makes get fail. The tests read `held` afterwards to see what was saved.
class FakeEntry final : public MasterKeyEntry {
 public:
  std::optional<MasterKey> held;
  bool broken = false;
  base::Result<std::optional<MasterKey>, std::string> get() override {
    if (broken) return base::Err{std::string("locked")};
    return held;
  }
  base::Result<void, std::string> set(const MasterKey& key) override {
    held = key;
    return base::ok_result;
  }
};

// Keeps the "no OS credential store" line out of the test output.
struct QuietStderr {
  // Descriptor 2 itself is redirected, so output is caught however it is written; the destructor
  // puts the saved one back at the end of the test's scope.
  QuietStderr() : saved(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
  int saved;
};

TEST(RecordingStorage, WithoutACredentialStoreTheKeyFileIsOwnerOnlyAndApartFromTheRecordings) {
  TempDir dir;
  QuietStderr quiet;
  // The empty second argument stands for having no credential store, which leads to the key file.
  auto first = open_recording_storage(dir.path(), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->key_file, dir.path() / "keys" / "recording-master.key");
  EXPECT_EQ(first->recordings_dir, dir.path() / "recordings");
  EXPECT_EQ(first->policy_file, dir.path() / "recordings" / "policy.json");
  EXPECT_NE(first->key_file.parent_path(), first->recordings_dir);
  EXPECT_EQ(mode_of(first->key_file), 0600u);
  EXPECT_EQ(mode_of(first->key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(first->recordings_dir), 0700u);
  EXPECT_EQ(fs::file_size(first->key_file), 32u);
  auto second = open_recording_storage(dir.path(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->master_key, first->master_key) << "the same key at the next start";
}

TEST(RecordingStorage, AKeyFileOfTheWrongLengthIsAnErrorAndStays) {
  TempDir dir;
  const fs::path key = dir.path() / "keys" / "recording-master.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "short";
  QuietStderr quiet;
  auto s = open_recording_storage(dir.path(), {});
  ASSERT_FALSE(s);
  // "short" is written without a newline, hence the 5 bytes in the message.
  EXPECT_EQ(s.error(), "the recording key file " + key.string() + " holds 5 bytes, not 32");
  EXPECT_EQ(*base::read_file(key), "short");
  EXPECT_FALSE(fs::exists(dir.path() / "recordings")) << "nothing is opened without its key";
}

TEST(RecordingStorage, TheCredentialStoreHoldsTheKeyAndTakesOverAKeyFile) {
  TempDir dir;
  const fs::path key_file = dir.path() / "keys" / "recording-master.key";
  MasterKey from_file{};
  // Keys filled with 7 and with 9 make it plain which source an answer came from.
  from_file.fill(7);
  fs::create_directories(key_file.parent_path());
  ASSERT_TRUE(base::write_file_atomic(key_file, std::string(from_file.begin(), from_file.end()), 0600));

  FakeEntry entry;
  auto taken = load_or_create_master_key(entry, key_file);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, from_file);
  // The key from the file must also have been saved in the store, not just returned.
  EXPECT_EQ(entry.held, from_file);

  MasterKey held{};
  held.fill(9);
  entry.held = held;
  EXPECT_EQ(*load_or_create_master_key(entry, key_file), held) << "the store's key wins";

  // With neither a stored key nor a file, a new key is made and must end up in the store.
  FakeEntry empty;
  auto fresh = load_or_create_master_key(empty, dir.path() / "none");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(empty.held, *fresh);

  FakeEntry broken;
  broken.broken = true;
  // A store that fails is not the same as an empty one: the result must be an error, although a
  // key file was set up earlier.
  EXPECT_FALSE(load_or_create_master_key(broken, key_file));

  // The same through the whole opening: the callback supplies the store, and its key must come out
  // as master_key.
  auto opened = open_recording_storage(dir.path(), [&]() -> base::Result<std::unique_ptr<MasterKeyEntry>, std::string> {
    auto e = std::make_unique<FakeEntry>();
    e->held = held;
    return std::unique_ptr<MasterKeyEntry>(std::move(e));
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->master_key, held);
}

}  // namespace
}  // namespace tr::app
