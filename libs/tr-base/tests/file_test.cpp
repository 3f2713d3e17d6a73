#include "tr/base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tr::base {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tr-base-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TempDir, AtomicWriteReplacesWholeFileOwnerOnly) {
  fs::path p = dir_ / "store.json";
  ASSERT_TRUE(write_file_atomic(p, "first").ok());
  // A stale temporary from an earlier crash does not block the next write.
  {
    std::FILE* f = std::fopen((p.string() + ".tmp").c_str(), "w");
    std::fputs("junk", f);
    std::fclose(f);
  }
  ASSERT_TRUE(write_file_atomic(p, "second").ok());
  EXPECT_EQ(*read_file(p), "second");
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, RestrictToOwnerTakesGroupAndOtherRightsAway) {
  struct Case {
    const char* name;
    mode_t before;
    bool changed;
    mode_t after;
  };
  const Case cases[] = {
      {"world-readable", 0644, true, 0600},      {"group-writable", 0660, true, 0600},
      {"already owner-only", 0600, false, 0600}, {"owner read-only", 0400, false, 0400},
      {"executable for all", 0755, true, 0700},
  };
  for (const auto& c : cases) {
    fs::path p = dir_ / "secret";
    fs::remove(p);
    ASSERT_TRUE(write_file_atomic(p, "x", c.before).ok());
    auto r = restrict_to_owner(p);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.changed) << c.name;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.name;
  }
  EXPECT_FALSE(*restrict_to_owner(dir_)) << "a folder is left alone";
  auto missing = restrict_to_owner(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().err, ENOENT);
}

TEST_F(TempDir, UniqueTemporaryWritersNeverShareATemporary) {
  fs::path p = dir_ / "shared.json";
  // A stale fixed-name temporary is no concern of a unique-name writer.
  {
    std::FILE* f = std::fopen((p.string() + ".tmp").c_str(), "w");
    std::fputs("junk", f);
    std::fclose(f);
  }
  ASSERT_TRUE(write_file_atomic(p, "one", 0600, TempName::Unique).ok());
  ASSERT_TRUE(write_file_atomic(p, "two", 0600, TempName::Unique).ok());
  EXPECT_EQ(*read_file(p), "two");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // the file and the stale fixed temporary, nothing of ours left
}

TEST_F(TempDir, ErrorsNameTheFileAndKeepErrno) {
  auto r = read_file(dir_ / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().err, ENOENT);
  EXPECT_NE(r.error().text.find("missing"), std::string::npos);
  auto w = write_file_atomic(dir_ / "no-such-dir" / "x.json", "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().err, ENOENT);
}

TEST_F(TempDir, PrivateFoldersAreOwnerOnlyWhateverTheMask) {
  struct Case {
    const char* name;
    fs::path path;
    bool ok;
  };
  {
    std::FILE* f = std::fopen((dir_ / "file").c_str(), "w");
    std::fclose(f);
  }
  const mode_t old_mask = ::umask(0);
  const Case cases[] = {
      {"one new folder", dir_ / "data", true},      {"new ancestors too", dir_ / "a" / "b" / "c", true},
      {"an existing folder", dir_ / "data", true},  {"a file in the way", dir_ / "file" / "sub", false},
      {"the path is a file", dir_ / "file", false},
  };
  for (const auto& c : cases) {
    auto made = create_private_directories(c.path);
    EXPECT_EQ(made.ok(), c.ok) << c.name;
    if (!c.ok) {
      if (!made.ok()) {
        EXPECT_NE(made.error().text.find(c.path.string()), std::string::npos) << c.name;
      }
      continue;
    }
    for (fs::path p = c.path; p != dir_; p = p.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name << ": " << p;
    }
  }
  ::umask(old_mask);
}

}  // namespace
}  // namespace tr::base
