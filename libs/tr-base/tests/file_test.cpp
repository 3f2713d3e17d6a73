/*
 * Checks the file helpers on a real file system: atomic replacement, creation that never
 * overwrites, numbered names, permission changes and private folders. Each fixture test gets its
 * own temporary folder, which lets it count the entries afterwards and notice a leftover
 * temporary. The races start several threads on one path and read the results after the threads
 * have been joined.
 */
#include "tr/base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    // Uses the plain name with .tmp added. The write must neither fail on this file nor take it
    // over, which is why it is still expected in the listing below.
    std::FILE* f = std::fopen((p.string() + ".tmp").c_str(), "w");
    std::fputs("junk", f);
    std::fclose(f);
  }
  ASSERT_TRUE(write_file_atomic(p, "second").ok());
  EXPECT_EQ(*read_file(p), "second");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"store.json", "store.json.tmp"})) << "a temporary of ours was left";
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // No mode was passed, so this pins the default: read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The result says whether the mode had to change. Group and other bits are cleared and the owner's
// are kept, so 0755 becomes 0700 and 0400 stays as it is instead of gaining a write bit.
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
    // Starts each row with a new file, so that the mode comes from this row's write and not from
    // an earlier one.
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

// Writers in several threads (as in two processes of the program) replacing
// one file at once: every write succeeds, the file is one of them whole, and
// no temporary is left.
TEST_F(TempDir, ConcurrentWritersNeverBreakOneAnother) {
  fs::path p = dir_ / "shared.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 200;
  std::vector<std::string> texts;
  // Each writer has its own letter and length, for example 1002 times c for writer 2, so a mixed
  // or cut-off file equals none of the texts.
  for (int w = 0; w < kWriters; ++w) texts.push_back(std::string(1000 + w, static_cast<char>('a' + w)));
  // One slot for each writer, so the threads need no lock.
  std::vector<int> failures(kWriters, 0);
  std::vector<std::string> errors(kWriters);
  {
    // The jthreads join when this block ends; the vectors they write to are read only after that.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int r = 0; r < kRounds; ++r) {
          auto written = write_file_atomic(p, texts[w]);
          if (!written) {
            ++failures[w];
            errors[w] = written.error().text;
          }
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], 0) << "writer " << w << ": " << errors[w];
  const auto now = read_file(p);
  ASSERT_TRUE(now.ok());
  EXPECT_NE(std::find(texts.begin(), texts.end(), *now), texts.end()) << "the file is no one write whole";
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary was left";
}

// Making a file only when there is none: of writers racing, one makes it and
// the others find it, and the file is the maker's whole.
TEST_F(TempDir, CreateOnlyWhenMissing) {
  fs::path p = dir_ / "key";
  auto first = create_file_atomic(p, "mine", 0600);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(*first);
  // Finding the file already there is a success with the value false. Neither the text nor the
  // mode of the second call may reach the file, so it stays 0600.
  auto again = create_file_atomic(p, "theirs", 0644);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(*read_file(p), "mine");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path raced = dir_ / "raced";
  constexpr int kMakers = 8;
  std::vector<int> made(kMakers, -1);
  {
    std::vector<std::jthread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([&, m] {
        auto r = create_file_atomic(raced, "maker " + std::to_string(m));
        // 1 means this thread made the file, 0 that it found one, and -1 that the call failed.
        // Losing the race must give 0, not an error.
        made[m] = r.ok() ? (*r ? 1 : 0) : -1;
      });
    }
  }
  int winner = -1;
  for (int m = 0; m < kMakers; ++m) {
    EXPECT_NE(made[m], -1) << "maker " << m << " failed";
    if (made[m] == 1) {
      EXPECT_EQ(winner, -1) << "two made it";
      winner = m;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(*read_file(raced), "maker " + std::to_string(winner));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  // The two are key and raced; anything more would be a temporary.
  EXPECT_EQ(entries, 2u) << "a temporary was left";

  auto missing = create_file_atomic(dir_ / "no-such-dir" / "x", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().err, ENOENT);
}

// The number goes before the last dot, so archive.tar.gz becomes archive.tar (1).gz. A dot at the
// very start begins no extension, and number 0 leaves the name alone. Blanks at the end of the
// stem are dropped before the number is added; if nothing is left of it, as with a single blank
// before .txt, the result starts with the bracket.
TEST(NumberedNameTest, CopiesAreNumberedBeforeTheExtension) {
  struct Case {
    const char* name;
    unsigned n;
    const char* expected;
  };
  const Case cases[] = {
      {"Lab_1 2026-03-04 05.06.07.png", 0, "Lab_1 2026-03-04 05.06.07.png"},
      {"Lab_1 2026-03-04 05.06.07.png", 1, "Lab_1 2026-03-04 05.06.07 (1).png"},
      {"Audit Lab 2026-03-04 05.06.07.pdf", 12, "Audit Lab 2026-03-04 05.06.07 (12).pdf"},
      {"notes", 2, "notes (2)"},
      {"report.pdf", 3, "report (3).pdf"},
      {".profile", 1, ".profile (1)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"memo .txt", 1, "memo (1).txt"},
      {"memo   ", 3, "memo (3)"},
      {" .txt", 1, "(1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

// A name the program makes never replaces a file: the next free one is
// taken, whole, by exactly one writer each.
TEST_F(TempDir, NextFreeNameNeverReplacesAnything) {
  // Returns the path that was really used, or an empty path after a failure, so that the
  // comparisons below fail without reading a missing result.
  const auto made = [&](std::string_view bytes) {
    auto r = create_file_next_free(dir_, "shot.png", bytes, 0644);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? *r : fs::path();
  };
  EXPECT_EQ(made("first"), dir_ / "shot.png");
  EXPECT_EQ(made("second"), dir_ / "shot (1).png");
  // Whatever holds a name (a folder, a link to nowhere) is passed over, never followed.
  fs::create_directory(dir_ / "shot (2).png");
  // The link has no target, so fs::exists would call this name free. The name must still count as
  // taken, and nothing may be written through the link to elsewhere.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "shot (3).png");
  EXPECT_EQ(made("third"), dir_ / "shot (4).png");
  EXPECT_EQ(*read_file(dir_ / "shot.png"), "first");
  EXPECT_EQ(*read_file(dir_ / "shot (1).png"), "second");
  EXPECT_EQ(*read_file(dir_ / "shot (4).png"), "third");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "shot (4).png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder of its own, so the entry count at the end sees the racing writers' files and nothing
  // else.
  const fs::path raced = dir_ / "raced";
  fs::create_directory(raced);
  constexpr int kMakers = 8;
  std::vector<std::string> paths(kMakers);
  {
    std::vector<std::jthread> makers;
    for (int m = 0; m < kMakers; ++m) {
      makers.emplace_back([&, m] {
        auto r = create_file_next_free(raced, "Audit.pdf", "maker " + std::to_string(m));
        // On failure the slot holds the error text in place of a path, so a failed maker can be
        // told from its slot.
        paths[m] = r.ok() ? r->string() : "failed: " + r.error().text;
      });
    }
  }
  std::set<std::string> names;
  for (int m = 0; m < kMakers; ++m) {
    EXPECT_EQ(*read_file(paths[m]), "maker " + std::to_string(m)) << paths[m];
    names.insert(fs::path(paths[m]).filename().string());
  }
  // Eight makers must fill the names without a gap: Audit.pdf, then Audit (1).pdf up to Audit
  // (7).pdf. A skipped or doubly used number changes the set.
  std::set<std::string> expected{"Audit.pdf"};
  for (unsigned n = 1; n < kMakers; ++n) expected.insert(numbered_name("Audit.pdf", n));
  EXPECT_EQ(names, expected);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(raced)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, std::size_t{kMakers}) << "a temporary was left";

  // A missing folder must end in an error; trying further numbers could never succeed there.
  auto missing = create_file_next_free(dir_ / "no-such-dir", "x.png", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().err, ENOENT);
}

// Callers can test err for the cause, while the text has to contain the name of the file for
// whoever reads it.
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
  // With the mask at 0, the modes seen below come from the function itself. A mask of 077 would
  // turn even a careless 0777 into 0700 and hide the mistake. The mask belongs to the whole
  // process, so it is restored at the end.
  const mode_t old_mask = ::umask(0);
  // Order matters: the row for an existing folder relies on the first row having made data.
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
    // Walks up from the new folder to the test folder, leaving that one out. For a/b/c it checks
    // c, b and a, so an ancestor made with wider rights is noticed too.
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
