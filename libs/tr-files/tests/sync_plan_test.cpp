/*
 * Checks how two folder trees become an ordered list of sync items, and how the record of the last
 * sync moves on after a run. The comparison, ordering and baseline tests feed hand-built trees to
 * the planner without touching the disk; the walk tests build real folders in a temporary
 * directory and read them back. A tree can come from a remote listing or from a local walk, so
 * both sources are checked for what they leave out. Plans are mostly compared as text, which makes
 * the order of items part of the result.
 */
#include "tr/files/sync_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tr/files/partial_file.hpp"

namespace tr::files {
namespace {

using namespace testing;
namespace R = sync_reason;
using A = SyncAction;

// No identity is set, as there is no file on disk behind the entry, so comparing it rests on size
// and time alone.
SyncEntry file(std::uint64_t size, std::int64_t mtime) { return SyncEntry{size, mtime, false}; }
SyncEntry dir() { return SyncEntry{0, 5000, true}; }

// One line per item in plan order, so a mismatch prints both plans in full and a wrong order fails
// like a wrong item.
std::string show(const std::vector<SyncItem>& items) {
  std::string s;
  for (const auto& i : items)
    s += std::string(wire_name(i.action)) + " " + i.path + " " + std::to_string(i.bytes) + " (" + i.reason + ")\n";
  return s;
}

constexpr std::int64_t T = 1'700'000'000'000;  // a modification time in ms

// The rows with one path on both sides probe the time limit: a gap of 2000 ms counts as equal,
// 2001 ms does not. One-way mode does not ask which side is newer, so a local copy 9000 ms older
// still goes up; two-way mode needs a gap beyond the limit to pick a direction.
TEST(SyncCompare, EveryReasonAndEdge) {
  struct Case {
    const char* name;
    bool two_way;
    bool delete_extras;
    SyncTree local;
    SyncTree remote;
    std::vector<SyncItem> want;
    // Rows that leave this out expect 0. That matters for files left alone: sizes 7 and 10 at the
    // same time give no item, yet must not count as unchanged.
    std::uint32_t unchanged = 0;
  };
  // One-way mode with deletions removes the remote-only file but leaves the remote-only folder. A
  // name that is a file on one side and a folder on the other gives no item, even with deletions
  // on.
  const std::vector<Case> cases = {
      {"empty on both sides", false, false, {}, {}, {}, 0},
      {"equal files", true, true, {{"a", file(10, T)}}, {{"a", file(10, T)}}, {}, 1},
      {"times 2000 ms apart still equal", false, false, {{"a", file(10, T + 2000)}}, {{"a", file(10, T)}}, {}, 1},
      {"times 2001 ms apart differ (one-way)",
       false,
       false,
       {{"a", file(10, T + 2001)}},
       {{"a", file(10, T)}},
       {{A::Upload, "a", 10, std::string(R::kDiffers)}}},
      {"an older local copy still goes up one-way",
       false,
       false,
       {{"a", file(7, T - 9000)}},
       {{"a", file(10, T)}},
       {{A::Upload, "a", 7, std::string(R::kDiffers)}}},
      {"local newer beyond the tolerance",
       true,
       false,
       {{"a", file(7, T + 2001)}},
       {{"a", file(10, T)}},
       {{A::Upload, "a", 7, std::string(R::kLocalNewer)}}},
      {"remote newer beyond the tolerance",
       true,
       false,
       {{"a", file(7, T)}},
       {{"a", file(10, T + 2001)}},
       {{A::Download, "a", 10, std::string(R::kRemoteNewer)}}},
      // Sizes differ but the times cannot tell which is newer, and there is no
      // baseline: the newer-looking local copy is not overwritten.
      {"local 1500 ms newer, other size: left alone",
       true,
       false,
       {{"a", file(7, T + 1500)}},
       {{"a", file(10, T)}},
       {}},
      {"same time, other size: left alone", true, false, {{"a", file(7, T)}}, {{"a", file(10, T)}}, {}},
      {"local only file", false, false, {{"a", file(3, T)}}, {}, {{A::Upload, "a", 3, std::string(R::kNotOnRemote)}}},
      {"local only folder",
       true,
       false,
       {{"d", dir()}},
       {},
       {{A::MkdirRemote, "d", 0, std::string(R::kFolderMissingRemote)}}},
      {"remote only file, two-way",
       true,
       false,
       {},
       {{"a", file(4, T)}},
       {{A::Download, "a", 4, std::string(R::kNotHere)}}},
      {"remote only folder, two-way",
       true,
       false,
       {},
       {{"d", dir()}},
       {{A::MkdirLocal, "d", 0, std::string(R::kFolderMissingHere)}}},
      {"remote only file and folder, one-way", false, false, {}, {{"a", file(4, T)}, {"d", dir()}}, {}},
      {"remote only file, one-way with deletions",
       false,
       true,
       {},
       {{"a", file(4, T)}, {"d", dir()}},
       {{A::DeleteRemote, "a", 0, std::string(R::kNotInLocal)}}},
      {"file facing a folder", true, true, {{"x", file(1, T)}}, {{"x", dir()}}, {}},
      {"folder facing a file", false, true, {{"x", dir()}}, {{"x", file(1, T)}}, {}},
      {"two folders", true, false, {{"x", dir()}}, {{"x", dir()}}, {}},
      // Without a baseline a local-only file is new: it goes up and stays.
      {"two-way deletions, no baseline: new local file survives",
       true,
       true,
       {{"new", file(3, T)}},
       {},
       {{A::Upload, "new", 3, std::string(R::kNotOnRemote)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first group is each tree followed by whether it was read only in part, then the
    // baseline; the second is two-way, then delete extras. Swapped flags would still compile.
    PlanBody p = compare_trees({c.local, false, c.remote, false, nullptr}, {c.two_way, c.delete_extras});
    EXPECT_EQ(show(p.items), show(c.want));
    EXPECT_EQ(p.unchanged, c.unchanged);
    // The totals are worked out again from the expected items: an upload of 7 bytes gives up 7 and
    // down 0, while folders and deletions add to neither.
    std::uint64_t up = 0, down = 0;
    for (const auto& i : c.want) {
      if (i.action == A::Upload) up += i.bytes;
      if (i.action == A::Download) down += i.bytes;
    }
    EXPECT_EQ(p.upload_bytes, up);
    EXPECT_EQ(p.download_bytes, down);
  }
}

// Each file stands for one history since the last sync. kept still matches its baseline and is
// gone from the remote, so it may be deleted here; edited has grown from 5 to 9 bytes, so it goes
// up instead. gone-here comes back as a download, because a deletion made here is not carried
// over.
TEST(SyncCompare, DeletionsFollowTheBaselineAndCompleteListings) {
  // Each entry holds the local size and time, then the remote size and time, as they stood after
  // the last sync.
  const SyncBaseline base = {
      {"kept", {5, T, 5, T}},        {"edited", {5, T, 5, T}},       {"gone-here", {6, T, 6, T}},
      {"both-edited", {5, T, 5, T}}, {"local-edited", {5, T, 5, T}}, {"remote-edited", {5, T, 5, T}},
  };
  const SyncTree local = {
      {"kept", file(5, T)},            // deleted on the remote since the last sync
      {"edited", file(9, T + 60000)},  // deleted there, but edited here since: the only copy of the edit
      {"fresh", file(2, T)},           // never synced: new here
      {"both-edited", file(7, T + 500)},
      {"local-edited", file(7, T + 500)},
      {"remote-edited", file(5, T)},
  };
  // Offsets of 500 and 900 ms lie within the time limit, so the baseline has to pick the side.
  // local-edited differs from it only here and goes up, remote-edited only there and comes down;
  // both-edited differs on both sides and gives no item.
  const SyncTree remote = {
      {"gone-here", file(6, T)},
      {"both-edited", file(8, T + 900)},
      {"local-edited", file(5, T)},
      {"remote-edited", file(8, T + 900)},
  };
  struct Case {
    const char* name;
    bool local_partial, remote_partial;
    const SyncBaseline* baseline;
    std::string want;
  };
  // Between the first two rows only kept changes: absence from a truncated listing proves nothing,
  // so deleteLocal turns into an upload of 5 bytes.
  const std::vector<Case> cases = {
      {"complete listings", false, false, &base,
       "upload edited 9 (not on the remote)\n"
       "upload fresh 2 (not on the remote)\n"
       "download gone-here 6 (not on this computer)\n"
       "upload local-edited 7 (local copy is newer)\n"
       "download remote-edited 8 (remote copy is newer)\n"
       "deleteLocal kept 0 (deleted on the remote)\n"},
      {"truncated remote listing plans no deletion", false, true, &base,
       "upload edited 9 (not on the remote)\n"
       "upload fresh 2 (not on the remote)\n"
       "download gone-here 6 (not on this computer)\n"
       "upload kept 5 (not on the remote)\n"
       "upload local-edited 7 (local copy is newer)\n"
       "download remote-edited 8 (remote copy is newer)\n"},
      // Without a baseline nothing is deleted, and differing files whose
      // times lie within the tolerance are left alone.
      {"no baseline", false, false, nullptr,
       "upload edited 9 (not on the remote)\n"
       "upload fresh 2 (not on the remote)\n"
       "download gone-here 6 (not on this computer)\n"
       "upload kept 5 (not on the remote)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanBody p = compare_trees({local, c.local_partial, remote, c.remote_partial, c.baseline}, {true, true});
    EXPECT_EQ(show(p.items), c.want);
  }
}

// b exists only on the remote. With the local folder read in full it is an extra and gives one
// deletion; when part of the folder could not be read, b may lie in that part and has to stay.
TEST(SyncCompare, PartlyReadLocalFolderPlansNoRemoteDeletion) {
  SyncTree local = {{"a", file(1, T)}};
  SyncTree remote = {{"a", file(1, T)}, {"b", file(1, T)}};
  EXPECT_EQ(compare_trees({local, false, remote, false}, {false, true}).items.size(), 1u);
  EXPECT_TRUE(compare_trees({local, true, remote, false}, {false, true}).items.empty());
}

// Folders must exist before anything is put in them, so creations lead, with b before b/c. Uploads
// and downloads share one group, and deletions close the list.
TEST(SyncCompare, StableOrderFoldersFirstShallowFirstDeletionsLast) {
  // The reason field serves as a label for the starting position, so the expected string shows
  // where each item went.
  std::vector<SyncItem> items = {
      {A::DeleteLocal, "z", 0, "1"},        {A::Upload, "b/c/d", 1, "2"},   {A::MkdirRemote, "b/c", 0, "3"},
      {A::Download, "a", 1, "4"},           {A::MkdirLocal, "b", 0, "5"},   {A::DeleteRemote, "a/b", 0, "6"},
      {A::Upload, "b/c", 1, "7"},           {A::Upload, "B", 1, "8"},       {A::Upload, "b/c", 1, "9"},
      {A::MkdirLocal, "\xc3\xa9", 0, "10"}, {A::MkdirLocal, "zz", 0, "11"},
  };
  sync_item_order(items);
  std::string order;
  for (const auto& i : items) order += i.reason + " ";
  // Paths compare by bytes ("B" < "a" < "zz" < "é"); equal keys keep their order (7 before 9).
  EXPECT_EQ(order, "5 11 10 3 8 4 7 9 2 1 6 ");
}

TEST(SyncCompare, ItemJsonKeysInOrder) {
  EXPECT_EQ(tr::base::dump_json(sync_item_json({A::MkdirRemote, "a/b", 0, "folder missing on the remote"})),
            R"({"action":"mkdirRemote","path":"a/b","bytes":0,"reason":"folder missing on the remote"})");
}

TEST(SyncRemoteEntries, PrefixAndPathChecks) {
  auto fe = [](std::string path, EntryKind k, std::uint64_t size = 1) {
    // For a path without a slash rfind returns npos, and adding 1 wraps to 0, so the name is the
    // whole path; docs/a.txt gives a.txt.
    return FileEntry{path.substr(path.rfind('/') + 1), path, k, size, T};
  };
  // docsx/c begins with the letters of docs but is not inside it, so a bare prefix test would let
  // it in. The link, the path with a .. part and the .trpart file must drop out as well.
  const std::vector<FileEntry> listing = {
      fe("docs", EntryKind::Dir),           fe("docs/a.txt", EntryKind::File, 3), fe("docs/sub", EntryKind::Dir),
      fe("docs/sub/b", EntryKind::File),    fe("docs/link", EntryKind::Symlink),  fe("docsx/c", EntryKind::File),
      fe("other/d", EntryKind::File),       fe("docs/../e", EntryKind::File),     fe("docs/a.txt", EntryKind::File, 9),
      fe("docs/x.trpart", EntryKind::File),
  };
  struct Case {
    const char* remote_path;
    std::vector<std::string> want;
  };
  // A trailing slash makes no difference, the chosen folder is not an entry of its own tree, and
  // an unknown folder gives an empty tree.
  const std::vector<Case> cases = {
      {"docs", {"a.txt", "sub", "sub/b"}},
      {"docs/", {"a.txt", "sub", "sub/b"}},
      {"", {"docs", "docs/a.txt", "docs/sub", "docs/sub/b", "docsx/c", "other/d"}},
      {"docs/sub", {"b"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_path);
    SyncTree t = remote_tree_entries(listing, c.remote_path);
    std::vector<std::string> got;
    for (const auto& [p, e] : t) got.push_back(p);
    EXPECT_EQ(got, c.want);
  }
  // Of two equal paths the later one wins.
  EXPECT_EQ(remote_tree_entries(listing, "docs").at("a.txt").size, 9u);
  EXPECT_TRUE(remote_tree_entries(listing, "").at("docs/sub").folder);
}

TEST(SyncRemoteEntries, RemoteItemPath) {
  EXPECT_EQ(sync_remote_item_path("", "a/b"), "a/b");
  EXPECT_EQ(sync_remote_item_path("docs/", "a"), "docs//a");  // kept as stored: the server splits it
  EXPECT_EQ(sync_remote_item_path("docs", "a"), "docs/a");
}

class SyncWalk : public ::testing::Test {
 protected:
  void SetUp() override { base_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_;
};

TEST_F(SyncWalk, KeepsFilesAndFoldersSkipsLinksPartsAndSpecials) {
  const std::string top = base_ + "/top";
  write_file(top + "/a.txt", "hello");
  write_file(top + "/sub/deep/b.bin", "12");
  fs::create_directories(top + "/empty");
  write_file(top + "/sub/c.trpart", "x");
  write_file(top + "/sub/c.trpart.log", "x");
  // This file lies beside the walked folder, so it can turn up in the result only through one of
  // the two links made next.
  write_file(base_ + "/outside/secret", "s");
  fs::create_symlink(base_ + "/outside", top + "/linkdir");
  fs::create_symlink(base_ + "/outside/secret", top + "/linkfile");
  // Opening a pipe for reading waits for a writer, so a walk that opened it that way would hang
  // here.
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0600), 0);
  // The access time is left as it is. The modification time of 1'600'000'000 s and 123'456'789 ns
  // must come back as 1'600'000'000'123 ms, with the rest cut off.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (top + "/a.txt").c_str(), ts, 0), 0);

  auto w = walk_local_folder(top);
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_FALSE(w->partial);
  std::vector<std::string> paths;
  for (const auto& [p, e] : w->entries) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "empty", "sub", "sub/deep", "sub/deep/b.bin"}));
  const SyncEntry& a = w->entries.at("a.txt");
  // Rebuilt from three fields to keep the identity out of this comparison; it is checked against
  // stat just below.
  EXPECT_EQ((SyncEntry{a.size, a.mtime_ms, a.folder}), file(5, 1'600'000'000'123));
  struct stat st {};
  ASSERT_EQ(stat((top + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(a.identity, file_identity(st));
  EXPECT_FALSE(w->entries.at("sub/deep").identity);
  EXPECT_TRUE(w->entries.at("sub/deep").folder);
  EXPECT_EQ(w->entries.at("sub/deep").size, 0u);
}

TEST_F(SyncWalk, MissingFolderFails) {
  auto w = walk_local_folder(base_ + "/none");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, IoKind::NotFound);
  write_file(base_ + "/plain", "x");
  EXPECT_FALSE(walk_local_folder(base_ + "/plain").ok());
}

TEST_F(SyncWalk, EmptyFoldersGiveAnEmptyPlan) {
  fs::create_directories(base_ + "/e");
  auto w = walk_local_folder(base_ + "/e");
  ASSERT_TRUE(w.ok());
  SyncTree remote;
  PlanBody p = compare_trees({w->entries, w->partial, remote, false}, {true, true});
  EXPECT_TRUE(p.items.empty());
  // None of the three can be negative, so a sum of 0 shows that each is 0.
  EXPECT_EQ(p.upload_bytes + p.download_bytes + p.unchanged, 0u);
}

// The new baseline is made from the old one, both trees as previewed and the outcome of each item.
// Files equal on both sides enter with each side's own time, and folders get no entry.
TEST(SyncBaselineNext, WhatBothSidesHoldAfterARun) {
  const SyncBaseline old = {
      {"failed-up", {1, T, 1, T}}, {"deleted", {2, T, 2, T}},  {"unrun-delete", {3, T, 3, T}},
      {"gone-both", {4, T, 4, T}}, {"conflict", {5, T, 5, T}},
  };
  const SyncTree local = {
      {"same", file(1, T)},
      {"up", file(2, T + 5000)},
      {"failed-up", file(9, T + 5000)},
      {"deleted", file(2, T)},
      {"unrun-delete", file(3, T)},
      {"conflict", file(6, T + 100)},
      {"d", dir()},
      {"only-here-no-item", file(1, T)},
  };
  const SyncTree remote = {
      {"same", file(1, T + 1500)},    {"up", file(1, T)}, {"failed-up", file(1, T)},  {"down", file(8, T)},
      {"conflict", file(7, T + 200)}, {"d", dir()},       {"only-there", file(1, T)},
  };
  // The two flags tell whether the item was run and whether it succeeded: failed-up was tried and
  // failed, unrun-delete was not reached.
  const std::vector<RunOutcome> outcomes = {
      {"up", A::Upload, true, true, file(2, T + 5000)},   {"down", A::Download, true, true, file(8, T)},
      {"failed-up", A::Upload, true, false, {}},          {"deleted", A::DeleteLocal, true, true, {}},
      {"unrun-delete", A::DeleteLocal, false, false, {}},
  };
  // up takes 2 bytes at T + 5000 for both sides from its outcome, though the remote tree still
  // shows 1 byte at T. failed-up, unrun-delete and conflict keep their old entries, so the next
  // comparison can still tell which side changed. deleted is dropped because its deletion ran.
  SyncBaseline want = {
      {"same", {1, T, 1, T + 1500}}, {"up", {2, T + 5000, 2, T + 5000}}, {"down", {8, T, 8, T}},
      {"failed-up", {1, T, 1, T}},   {"unrun-delete", {3, T, 3, T}},     {"conflict", {5, T, 5, T}},
  };
  EXPECT_EQ(next_baseline(old, local, remote, false, kSyncToleranceMs, outcomes), want);
  // After a partial listing, what neither listing showed keeps its old state.
  want.emplace("gone-both", BaselineEntry{4, T, 4, T});
  EXPECT_EQ(next_baseline(old, local, remote, true, kSyncToleranceMs, outcomes), want);
}

}  // namespace
}  // namespace tr::files
