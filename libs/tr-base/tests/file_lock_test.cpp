/*
 * Checks when a file lock is obtained, what error is reported when it isn't, and when it is
 * released. Each test works in a fresh temporary folder, and contention is made inside one process
 * by opening the same lock file through a second FileLock.
 */
#include "tr/base/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tr::base {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tr-file-lock-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileLockTest, WhenItIsHadAndWhenNot) {
  struct Case {
    const char* name;
    bool exists;
    bool held_elsewhere;
    FileLock::Open open;
    // The errno expected from the lock; held() and fd() must agree with it.
    int error;  // 0: held
  };
  const Case cases[] = {
      {"a free lock file is had", true, false, FileLock::Open::ExistingOnly, 0},
      {"a missing lock file is made", false, false, FileLock::Open::CreateIfMissing, 0},
      {"a missing file that must exist", false, false, FileLock::Open::ExistingOnly, ENOENT},
      {"held elsewhere: the wait runs out", true, true, FileLock::Open::CreateIfMissing, EWOULDBLOCK},
      {"held elsewhere, a file that must exist", true, true, FileLock::Open::ExistingOnly, EWOULDBLOCK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "lock";
    // The rows share one path, so the file left by the row before must go, or the rows about a
    // missing file would find one.
    fs::remove(path);
    if (c.exists) std::ofstream(path) << "";
    // flock holders are open file descriptions: one in this process counts
    // as another process's.
    std::optional<FileLock> other;
    // Must be taken before the lock under test. It lives to the end of the iteration, longer than
    // the 20 ms the other waits, so that wait has to run out.
    if (c.held_elsewhere) other.emplace(path, FileLock::Open::ExistingOnly, milliseconds(0));
    const FileLock lock(path, c.open, milliseconds(20));
    EXPECT_EQ(lock.error(), c.error);
    EXPECT_EQ(lock.held(), c.error == 0);
    EXPECT_EQ(lock.fd() >= 0, c.error == 0);
  }
}

TEST_F(FileLockTest, AMadeLockFileIsTheOwnersOnlyAndTheLockGoesWithTheObject) {
  const fs::path path = dir_ / "lock";
  {
    const FileLock first(path, FileLock::Open::CreateIfMissing, milliseconds(0));
    ASSERT_TRUE(first.held());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // This temporary competes with first, which is still in scope, and must fail at once with a
    // wait of 0. After the block ends, the same call succeeds.
    EXPECT_FALSE(FileLock(path, FileLock::Open::CreateIfMissing, milliseconds(0)).held());
  }
  EXPECT_TRUE(FileLock(path, FileLock::Open::CreateIfMissing, milliseconds(0)).held());
}

TEST_F(FileLockTest, ASymlinkIsNotFollowedToMakeALockFile) {
  const fs::path target = dir_ / "elsewhere";
  const fs::path path = dir_ / "lock";
  // The link points at a file that doesn't exist. An open that followed it would create that file
  // outside the chosen path, so ELOOP is expected and the target must stay missing.
  fs::create_symlink(target, path);
  const FileLock lock(path, FileLock::Open::CreateIfMissing, milliseconds(0));
  EXPECT_EQ(lock.error(), ELOOP);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tr::base
