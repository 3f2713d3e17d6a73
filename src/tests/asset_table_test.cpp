/*
 * Checks the table of files built into the program against the same files on disk, along with the
 * script hashes and content types that go with serving them. Lookups, decoded bytes and hash lists
 * all come from one shared fixture table, while the expected values are computed afresh from the
 * data folder. The HTML scanner is tested on its own with small snippets, since the inline hashes
 * of a page depend on what it finds.
 */
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "html_scripts.hpp"

namespace tr::app {
// Declared outside the unnamed namespace on purpose: it is defined in another translation unit,
// and inside the namespace the name would mean a different function with internal linkage.
const AssetTableData& test_assets();

namespace {

// The path must begin with a slash, as table paths do. Binary mode keeps the bytes as stored; a
// file that cannot be opened gives an empty string, not an error.
std::string read_data(const std::string& rel) {
  std::ifstream in(std::string(TR_TEST_DATA_DIR) + "/assets" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths are compared as they stand: no case folding, no removal of a query or fragment, no
// resolving of "." and "..", and no index page for "/".
TEST(AssetTable, LooksUpExactPathsOnly) {
  AssetTable table(test_assets());
  struct Case {
    const char* path;
    bool found;
  };
  const Case cases[] = {
      {"/index.html", true},
      {"/assets/app.js", true},
      {"/sub/page.html", true},
      {"/assets/blob.bin", true},
      {"index.html", false},
      {"/Index.html", false},
      {"/INDEX.HTML", false},
      {"/index.html?q", false},
      {"/index.html#x", false},
      {"/", false},
      {"", false},
      {"//index.html", false},
      {"/./index.html", false},
      {"/assets/../index.html", false},
      {"/index.html/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.get(c.path).has_value(), c.found) << c.path;
}

TEST(AssetTable, GivesBackTheFilesBytesExactly) {
  AssetTable table(test_assets());
  for (const char* path : {"/index.html", "/assets/app.js", "/assets/style.css", "/assets/blob.bin"}) {
    auto bytes = table.get(path);
    ASSERT_TRUE(bytes) << path;
    const std::string expected = read_data(path);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected) << path;
    // The recorded size is that of the decoded file, not of the stored bytes.
    EXPECT_EQ(table.find(path)->size, expected.size()) << path;
  }
  EXPECT_GT(read_data("/assets/blob.bin").size(), 4096u) << "the blob spans several decode pieces";
}

TEST(AssetTable, ListsEveryFileInTableOrder) {
  AssetTable table(test_assets());
  auto list = table.list();
  ASSERT_EQ(list.size(), 6u);
  // Strictly less, so the list is both sorted by path and free of duplicates.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].first, list[i].first);
}

TEST(AssetTable, HashSourcesAreTheScriptsAndThePagesInlineOnes) {
  AssetTable table(test_assets());
  const std::string app = sha256_hash_source(read_data("/assets/app.js"));
  const std::string lib = sha256_hash_source(read_data("/assets/lib.js"));
  // Sorted because the table gives the script hashes in text order, not in file order. The views
  // point into app and lib, which must outlive them.
  std::vector<std::string_view> global{app, lib};
  std::sort(global.begin(), global.end());
  // Has to equal the text between the script tags of the fixture page byte for byte, or the hash
  // differs.
  const std::string inline_theme = sha256_hash_source("window.theme=\"dark\";");

  EXPECT_EQ(table.hash_sources("/sub/page.html"), global);
  EXPECT_EQ(table.hash_sources("/assets/app.js"), global);
  EXPECT_EQ(table.hash_sources("/missing.html"), global);
  auto page = table.hash_sources("/index.html");
  // The two shared hashes come first and the page's own inline one after them, at index 2.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2], inline_theme);
  // 8 characters of "'sha256-", 44 of base64 for a 32-byte digest and the closing quote make 53.
  for (auto h : page) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AssetTable, ABrokenStreamGivesNothing) {
  AssetTable table(test_assets());
  const AssetFile* f = table.find("/assets/blob.bin");
  ASSERT_NE(f, nullptr);
  std::vector<std::uint8_t> stored(f->stored, f->stored + f->stored_size);
  // The untouched copy has to decode first; otherwise the failures below would prove nothing about
  // the damage.
  EXPECT_TRUE(brotli_decode(stored, 0));
  auto truncated = stored;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated, 0)) << "truncated";
  auto trailing = stored;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decode(trailing, 0)) << "bytes after the end";
  std::vector<std::uint8_t> garbage(100, 0xFF);
  EXPECT_FALSE(brotli_decode(garbage, 0)) << "not brotli";
}

// A hash covers the exact bytes of a script, so the line breaks and spaces around "c()" must
// survive. Only a real src attribute makes a script external, and one without an end tag is not
// reported.
TEST(HtmlScripts, FindsInlineScriptsExactlyAsWritten) {
  struct Case {
    const char* name;
    const char* html;
    std::vector<std::string_view> scripts;
  };
  const Case cases[] = {
      {"one inline", "<script>a()</script>", {"a()"}},
      {"source attribute skipped", "<script src=\"/x.js\"></script><script>b()</script>", {"b()"}},
      {"empty skipped", "<script></script>", {}},
      {"upper-case tag", "<SCRIPT type=module>\n c() \n</SCRIPT>", {"\n c() \n"}},
      {"src inside another value", "<script data-x=\"src\">d()</script>", {"d()"}},
      {"data-src is not src", "<script data-src=\"y\">e()</script>", {"e()"}},
      {"quoted '>' in attributes", "<script type=\"a>b\">f()</script>", {"f()"}},
      {"not a script element", "<scripts>g()</scripts>", {}},
      {"unterminated", "<script>h()", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.name;
}

TEST(HtmlScripts, HashSourceIsBase64OfSha256) {
  // SHA-256 of the empty text.
  EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// An extensionless path falls back to the generic binary type.
TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/assets/f.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/recording-demo.mp4"), "video/mp4");
  EXPECT_EQ(content_type_for("/x"), "application/octet-stream");
}

}  // namespace
}  // namespace tr::app
