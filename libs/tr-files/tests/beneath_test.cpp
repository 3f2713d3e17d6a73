/*
 * Checks that opening and deleting relative to a folder's descriptor stay inside that folder. One
 * table of paths runs against both resolvers, with a fresh tree on disk for each run. A separate
 * test deletes a tree that holds a link to the outside.
 */
#include "tr/files/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tr/files/path_safety.hpp"

namespace tr::files {
namespace {

using namespace testing;

// Both resolvers (openat2 and the O_NOFOLLOW walk) keep every open beneath
// the folder.
class BeneathResolvers : public ::testing::TestWithParam<bool> {
 protected:
  // "root" is the shared folder and "out" its forbidden neighbour. One link leads out by an
  // absolute path, the other stays inside by a relative one, so a refusal can be traced to the
  // right cause.
  void SetUp() override {
    use_component_walk(GetParam());
    base_ = make_temp_dir();
    fs::create_directories(base_ + "/root/in/deep");
    write_file(base_ + "/root/in/deep/f", "inside");
    write_file(base_ + "/out/secret", "outside");
    fs::create_symlink(base_ + "/out", base_ + "/root/to_out");
    fs::create_symlink("in", base_ + "/root/to_in");
    root_ = UniqueFd(open((base_ + "/root").c_str(), O_RDONLY | O_DIRECTORY));
  }
  void TearDown() override {
    // The switch outlives the fixture object, so it is put back for tests that run later in the
    // process.
    use_component_walk(false);
    fs::remove_all(base_);
  }
  std::string base_;
  UniqueFd root_;
};

TEST_P(BeneathResolvers, RefusesEveryWayOut) {
  struct Case {
    const char* rel;
    bool no_symlinks;
    std::string want;  // "" = opens
  };
  // The same path to_out/secret appears twice: with links allowed it fails as an escape, with
  // links forbidden it fails as a link.
  const Case cases[] = {
      {"in/deep/f", true, ""},
      {".", true, ""},
      {"../out/secret", false, "path escapes the shared folder: p"},
      {"in/../../out/secret", false, "path escapes the shared folder: p"},
      {"to_out/secret", false, "path escapes the shared folder: p"},
      {"to_out/secret", true, "symlinks are not allowed here: p"},
      {"to_in/deep/f", true, "symlinks are not allowed here: p"},
      {"missing/f", true, "not found: p"},
  };
  for (const auto& c : cases) {
    auto r = open_beneath(root_.get(), c.rel, {O_RDONLY, 0, c.no_symlinks});
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      // "p" stands in for the path, which shows that the message uses the name given here and not
      // the path opened.
      EXPECT_EQ(io_to_path_error(r.error(), "p").message(), c.want) << c.rel;
    }
  }
  // Links inside the folder are followed when allowed (openat2 only: the walk
  // refuses every link, which is never wrong, only stricter).
  auto inside = open_beneath(root_.get(), "to_in/deep/f", {O_RDONLY, 0, false});
  EXPECT_EQ(inside.ok(), !GetParam());
}

INSTANTIATE_TEST_SUITE_P(Both, BeneathResolvers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST(Beneath, RemoveTreeNeverFollowsLinks) {
  std::string base = make_temp_dir();
  write_file(base + "/out/keep", "k");
  write_file(base + "/root/t/a/b", "x");
  // The link lies inside the tree to be deleted: the link itself must go, while the file behind it
  // must stay.
  fs::create_symlink(base + "/out", base + "/root/t/a/link");
  UniqueFd root(open((base + "/root").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(remove_tree_at(root.get(), "t").ok());
  EXPECT_FALSE(fs::exists(base + "/root/t"));
  EXPECT_EQ(read_file(base + "/out/keep"), "k");
  fs::remove_all(base);
}

}  // namespace
}  // namespace tr::files
