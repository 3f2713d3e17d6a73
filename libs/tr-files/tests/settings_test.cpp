/*
 * Checks how the file-sharing settings are read from JSON, brought into range, saved, and turned
 * into the folder list that is shown. Strict parsing goes through `read_files_settings`, which
 * reports an error, while `load_files_settings` takes a path and falls back to defaults. Saving is
 * compared byte for byte and then read back. The tests on `SettingsFixture` work in a temporary
 * folder of their own, so real paths can be opened, linked and removed; the last test needs no
 * disk at all.
 */
#include "tr/files/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "server_fixture.hpp"

namespace tr::files {
namespace {

using namespace testing;

// GoogleTest builds a new fixture object for each test, so links, files and deletions made by one
// test don't reach the next. `a` and `b` exist from the start; anything else a test creates
// itself.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    fs::create_directories(base_ + "/a");
    fs::create_directories(base_ + "/b");
  }
  void TearDown() override {
    // With an error code passed in, a failed removal is dropped instead of thrown out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Pastes `id` and `dir` in without JSON escaping, so neither may hold a quote or a backslash.
  std::string root_json(const std::string& id, const std::string& dir) const {
    return R"({"id":")" + id + R"(","label":"L","dir":")" + dir + R"(","writable":true})";
  }
  std::string base_;
};

// Unknown keys pass, both at the top and inside a root, but a repeated key is refused at both
// levels. Reading doesn't require the folder to exist: the row with `/x` is accepted although the
// test creates no such folder. The chunk size 4294967296 is 2^32, one more than a 32-bit unsigned
// field can hold, so it must fail here rather than wrap to 0.
TEST_F(SettingsFixture, ReadingTakesDefaultsAndRefusesWhatIsWrong) {
  const std::string a = base_ + "/a";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read succeeds
  };
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"unknown keys ignored",
       R"({"colour":"blue","roots":[{"id":"a","label":"A","dir":"/x","writable":false,"x":1}]})", ""},
      {"root without cachedDir", "{\"roots\":[" + root_json("a", a) + "]}", ""},
      {"root without writable", R"({"roots":[{"id":"a","label":"A","dir":"/x"}]})", "missing field `writable`"},
      {"root without id", R"({"roots":[{"label":"A","dir":"/x","writable":true}]})", "missing field `id`"},
      {"perms missing delete", R"({"perms":{"read":true,"write":true}})", "missing field `delete`"},
      {"other symlink policy", R"({"symlinks":"follow"})", "unknown variant `follow`, expected `deny` or `withinRoot`"},
      {"duplicate key", R"({"maxActive":1,"maxActive":2})", "duplicate field `maxActive`"},
      {"duplicate key in a root", R"({"roots":[{"id":"a","id":"b","label":"A","dir":"/x","writable":true}]})",
       "duplicate field `id`"},
      {"negative number", R"({"maxActive":-1})", "x"},
      {"fraction", R"({"defaultLanes":1.5})", "x"},
      {"chunk size beyond u32", R"({"defaultChunkMb":4294967296})", "x"},
      {"not an object", "[]", "x"},
      {"roots not an array", R"({"roots":{}})", "x"},
      {"trailing object", "{} {}", "x"},
  };
  for (const auto& c : cases) {
    auto r = read_files_settings(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // An expected error of `x` means that only the failure counts; the message is left unpinned
      // for those rows.
      if (c.error != "x") {
        EXPECT_EQ(r.error().text, c.error) << c.name;
      }
    }
  }
  auto empty = read_files_settings("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->roots.empty()) << "nothing is shared until the user adds a folder";
  EXPECT_EQ(empty->perms, (Perms{true, true, true}));
  EXPECT_EQ(empty->symlinks, SymlinkPolicy::Deny);
  EXPECT_EQ(empty->max_active, 2u);
  EXPECT_EQ(empty->default_lanes, 4u);
  EXPECT_EQ(empty->default_chunk_mb, 4u);
  EXPECT_TRUE(empty->confirm_delete);
  // `cachedDir` may be absent and then reads as an empty string, unlike `writable` and `id`, whose
  // absence is an error.
  auto no_cached = read_files_settings("{\"roots\":[" + root_json("a", a) + "]}");
  ASSERT_TRUE(no_cached.ok());
  EXPECT_EQ(no_cached->roots.at(0).cached_dir, "");
}

TEST_F(SettingsFixture, NormalisingClampsAndDropsVanishedFolders) {
  fs::create_directories(base_ + "/gone");
  fs::create_symlink(base_ + "/b", base_ + "/link-to-b");
  write_file(base_ + "/file", "x");
  // All three numbers are out of range and the five roots are, in order, a folder, a folder
  // deleted before loading, a regular file, a link to a folder, and the first folder again.
  const std::string text = R"({"maxActive":0,"defaultLanes":99,"defaultChunkMb":1000,"roots":[)" +
                           root_json("a", base_ + "/a") + "," + root_json("gone", base_ + "/gone") + "," +
                           root_json("file", base_ + "/file") + "," + root_json("link", base_ + "/link-to-b") + "," +
                           root_json("a", base_ + "/a") + "]}";
  const std::string file = base_ + "/files.json";
  write_file(file, text);
  fs::remove(base_ + "/gone");
  // Loading both parses and normalises: 0 rises to 1, 99 falls to 16 and 1000 falls to 64. `gone`
  // and `file` are dropped because neither is a folder by now, and the rest keep their order.
  FilesSettings s = load_files_settings(file);
  EXPECT_EQ(s.max_active, 1u);
  EXPECT_EQ(s.default_lanes, 16u);
  EXPECT_EQ(s.default_chunk_mb, 64u);
  std::vector<std::string> ids;
  for (const auto& r : s.roots) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "link", "a"})) << "duplicate ids stay; links are followed";

  struct Case {
    std::uint64_t active, lanes;
    std::uint32_t chunk;
    std::uint64_t want_active, want_lanes;
    std::uint32_t want_chunk;
  };
  // The rows sit on the upper limits, one above each of them, and on the lower limits, so 9, 17
  // and 65 become 8, 16 and 64 while values on a limit stay as they are.
  for (const auto& c : {Case{8, 16, 64, 8, 16, 64}, Case{9, 17, 65, 8, 16, 64}, Case{1, 1, 1, 1, 1, 1}}) {
    FilesSettings in;
    in.max_active = c.active;
    in.default_lanes = c.lanes;
    in.default_chunk_mb = c.chunk;
    auto out = normalize_files_settings(in);
    EXPECT_EQ(out.max_active, c.want_active);
    EXPECT_EQ(out.default_lanes, c.want_lanes);
    EXPECT_EQ(out.default_chunk_mb, c.want_chunk);
  }
}

TEST_F(SettingsFixture, AnInvalidOrMissingFileGivesTheDefaults) {
  const std::string file = base_ + "/files.json";
  // A refused value, trailing data, text that isn't JSON and an empty file all end the same way:
  // the caller gets usable settings, not an error.
  for (const char* text : {R"({"symlinks":"always"})", "{\"roots\":[]} {}", "not json", ""}) {
    write_file(file, text);
    auto s = load_files_settings(file);
    EXPECT_TRUE(s.roots.empty()) << text;
    EXPECT_EQ(s.max_active, 2u) << text;
  }
  EXPECT_EQ(load_files_settings(base_ + "/missing.json").default_lanes, 4u);
}

TEST_F(SettingsFixture, SaveWritesTheFileFormatAndReadsBack) {
  FilesSettings s;
  // The label mixes a non-ASCII letter with quotes: the saved text must keep the letter as it is
  // and escape only the quotes.
  auto a = open_root("a", "Á \"quoted\"", base_ + "/a", true);
  ASSERT_TRUE(a.ok());
  s.roots.push_back(*a);
  s.perms = {true, false, true};
  s.symlinks = SymlinkPolicy::WithinRoot;
  s.max_active = 3;
  const std::string file = base_ + "/files.json";
  ASSERT_TRUE(save_files_settings(file, s).ok());
  // Pins key order, two-space indentation and the lack of a final newline. `dir` and `cachedDir`
  // are equal because `open_root` fills both with the resolved folder.
  const std::string want =
      "{\n"
      "  \"roots\": [\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"label\": \"Á \\\"quoted\\\"\",\n"
      "      \"dir\": \"" +
      base_ +
      "/a\",\n"
      "      \"cachedDir\": \"" +
      base_ +
      "/a\",\n"
      "      \"writable\": true\n"
      "    }\n"
      "  ],\n"
      "  \"perms\": {\n"
      "    \"read\": true,\n"
      "    \"write\": false,\n"
      "    \"delete\": true\n"
      "  },\n"
      "  \"symlinks\": \"withinRoot\",\n"
      "  \"maxActive\": 3,\n"
      "  \"defaultLanes\": 4,\n"
      "  \"defaultChunkMb\": 4,\n"
      "  \"confirmDelete\": true\n"
      "}";
  EXPECT_EQ(read_file(file), want);
  // The temporary name beside the target must be gone once a save has succeeded.
  EXPECT_FALSE(fs::exists(base_ + "/files.json.tmp"));
  auto back = read_files_settings(read_file(file));
  ASSERT_TRUE(back.ok());
  // Comparing the text written again covers every saved field at once: one lost in reading would
  // change it.
  EXPECT_EQ(files_settings_text(*back), want);

  FilesSettings empty;
  ASSERT_TRUE(save_files_settings(file, empty).ok());
  EXPECT_NE(read_file(file).find("\"roots\": [],"), std::string::npos);

  // A failed save leaves the previous file as it was.
  FilesSettings bad = s;
  // The byte 0xff never occurs in valid UTF-8, so this path can't be stored as JSON text. The file
  // on disk has empty roots at this point while `bad` has one, so a partial or complete overwrite
  // would show.
  bad.roots[0].dir = "/tmp/\xff";
  auto r = save_files_settings(file, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "path contains invalid UTF-8 characters");
  EXPECT_NE(read_file(file).find("\"roots\": [],"), std::string::npos);
  // Saving doesn't create the missing parent folder; it reports failure.
  auto unwritable = save_files_settings(base_ + "/no-such-folder/files.json", s);
  EXPECT_FALSE(unwritable.ok());
}

TEST_F(SettingsFixture, OpenRootResolvesToACanonicalFolder) {
  write_file(base_ + "/plain", "x");
  fs::create_symlink(base_ + "/a", base_ + "/alias");
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: ok
    std::string dir;
  };
  // In the second row `b/..` leads back to the base folder and `alias` then resolves to `a`.
  // Comparing with `base_` directly works because `make_temp_dir` returns a canonical path.
  const Case cases[] = {
      {"folder", base_ + "/a", "", base_ + "/a"},
      {"through a link and dot-dot", base_ + "/b/../alias", "", base_ + "/a"},
      {"regular file", base_ + "/plain", "root is not a directory", ""},
      {"missing", base_ + "/nope", "No such file or directory", ""},
  };
  for (const auto& c : cases) {
    auto r = open_root("id", "Label", c.path, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r->dir, c.dir) << c.name;
      EXPECT_EQ(r->cached_dir, c.dir) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    }
  }
}

// A folder shows as writable only if its own flag and the global write right are both set. With
// the right taken away `a` turns false, and `b` is false either way.
TEST(Settings, WriteRightGatesEveryFolderShownAsWritable) {
  FilesSettings s;
  s.roots = {{"a", "A", "/a", true}, {"b", "B", "/b", false}};
  EXPECT_EQ(local_root_infos(s), (std::vector<RootInfo>{{"a", "A", true}, {"b", "B", false}}));
  s.perms.write = false;
  EXPECT_EQ(local_root_infos(s), (std::vector<RootInfo>{{"a", "A", false}, {"b", "B", false}}));
}

}  // namespace
}  // namespace tr::files
