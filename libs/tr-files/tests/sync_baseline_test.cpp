/*
 * Checks the stored baseline of a folder sync: its text form, the key that ties it to one pair of
 * folders, and the store that keeps it on disk. The key is written into the text and compared on
 * reading, so a baseline can't be applied to another pair. The store derives its file from the
 * same key, and loading tells a missing file from a damaged one.
 */
#include "tr/files/sync_baseline.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace tr::files {
namespace {

using namespace testing;

TEST(SyncBaselineText, RoundTripsAndRefusesWhatItCannotTrust) {
  const std::string key = sync_pair_key("127.0.0.1:4000", "docs", "a/b/", "/home/u/x");
  // The second entry tests the edges: a non-ASCII path, a negative second number and 2^64-1 as the
  // third, which would be lost if it passed through a signed or floating-point type.
  const SyncBaseline b = {{"a", {1, 2, 3, 4}}, {"d/\xc3\xa9", {0, -5, 18446744073709551615ull, 0}}};
  std::string text = write_baseline_text(key, b);
  auto back = read_baseline_text(text, key);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(*back, b);

  struct Case {
    const char* name;
    std::string text;
  };
  // The key as a quoted and escaped JSON string, ready to paste into the rows. Apart from the rows
  // about version and key, the objects carry a valid header, so it is the named defect that gets
  // them refused.
  const std::string k = tr::base::dump_json(tr::base::Json(key));
  const std::vector<Case> bad = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"other version", R"({"version":2,"key":)" + k + R"(,"files":{}})"},
      {"another pair", R"({"version":1,"key":"x","files":{}})"},
      {"no files", R"({"version":1,"key":)" + k + "}"},
      {"escaping path", R"({"version":1,"key":)" + k + R"(,"files":{"../a":[1,2,3,4]}})"},
      {"empty path", R"({"version":1,"key":)" + k + R"(,"files":{"":[1,2,3,4]}})"},
      {"short entry", R"({"version":1,"key":)" + k + R"(,"files":{"a":[1,2,3]}})"},
      {"negative size", R"({"version":1,"key":)" + k + R"(,"files":{"a":[-1,2,3,4]}})"},
      {"fraction", R"({"version":1,"key":)" + k + R"(,"files":{"a":[1,2.5,3,4]}})"},
      {"time too large", R"({"version":1,"key":)" + k + R"(,"files":{"a":[1,9223372036854775808,3,4]}})"},
      {"duplicate path", R"({"version":1,"key":)" + k + R"(,"files":{"a":[1,2,3,4],"a":[1,2,3,4]}})"},
  };
  // The time 9223372036854775808 is 2^63, one above the signed 64-bit maximum. Whatever the cause,
  // the message begins with the same prefix.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = read_baseline_text(c.text, key);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text.starts_with("sync baseline unreadable: ")) << r.error().text;
  }
}

TEST(SyncBaselineText, PairKeyNamesBothFoldersAndThePeer) {
  // A trailing slash on the remote folder and a "." in the local path name the same pair.
  EXPECT_EQ(sync_pair_key("h:1", "r", "a/", "/tmp/./x"), sync_pair_key("h:1", "r", "a", "/tmp/x"));
  // Each of these comparisons changes a single argument, in turn the peer address, the root and
  // the local folder, and that alone must give another key.
  EXPECT_NE(sync_pair_key("h:1", "r", "a", "/tmp/x"), sync_pair_key("h:2", "r", "a", "/tmp/x"));
  EXPECT_NE(sync_pair_key("h:1", "r", "a", "/tmp/x"), sync_pair_key("h:1", "s", "a", "/tmp/x"));
  EXPECT_NE(sync_pair_key("h:1", "r", "a", "/tmp/x"), sync_pair_key("h:1", "r", "a", "/tmp/y"));
}

TEST(SyncBaselineStore, SavesOwnerOnlyAndLoads) {
  std::string dir = make_temp_dir();
  BaselineStore store(dir);
  const std::string key = sync_pair_key("h:1", "r", "", dir + "/local");
  // No file yet is a success holding an empty optional, so a first sync can be told from a failed
  // read.
  auto none = store.load(key);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  SyncBaseline b = {{"x/y", {1, 2, 1, 2}}};
  ASSERT_TRUE(store.save(key, b).ok());
  auto got = store.load(key);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**got, b);
  struct stat st {};
  ASSERT_EQ(stat(store.file_for(key).c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.file_for(key).parent_path(), fs::path(dir) / "sync-baselines");

  // A damaged file is an error, never an empty baseline (which would hide deletions).
  write_file(store.file_for(key), "garbage");
  EXPECT_FALSE(store.load(key).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tr::files
