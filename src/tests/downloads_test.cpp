/*
 * Pins down how a page's download becomes a file on disk: which object URLs are accepted, what
 * file name results, how a free path is claimed and what the page is told afterwards. The naming,
 * URL and payload checks work on strings alone, while the reservation check uses a temporary
 * folder on the real file system. Reservation builds on the numbering rule: when a name is taken,
 * the next number is tried. The tests share no state and can run in any order.
 */
#include "downloads.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, SuggestedNamesBecomeOneSafeFileName) {
  struct Case {
    const char* what;
    std::string suggested;
    std::string expected;
  };
  // The limit is 200 bytes with the extension counted in: 300 letters plus ".json" must come out
  // as 195 letters plus the 5 bytes of ".json".
  const std::string long_stem(300, 'a');
  // 203 bytes in all. A plain cut at 200 would keep only the first byte of the first accented
  // letter, so the whole letter has to go and 199 bytes remain.
  const std::string long_accented = std::string(199, 'b') + "\xc3\xa9\xc3\xa9";  // ends in two two-byte letters
  const std::vector<Case> cases = {
      {"a plain name stays", "fleet-audit.json", "fleet-audit.json"},
      {"letters beyond ASCII stay", "审计 (Zürich).csv", "审计 (Zürich).csv"},
      {"a path keeps no separators", "../../.ssh/authorized_keys", "_.._.ssh_authorized_keys"},
      {"backslashes are separators too", "..\\evil.json", "_evil.json"},
      {"an absolute path", "/etc/passwd", "_etc_passwd"},
      {"a hidden file is shown", ".bashrc", "bashrc"},
      {"leading dots and spaces go", " . ..profile", "profile"},
      {"surrounding white space goes", "  report.csv \t", "report.csv"},
      {"control characters become _",
       std::string("a\nb\x01"
                   "c\x7f.txt"),
       "a_b_c_.txt"},
      {"a NUL cannot cut the name short", std::string("a\0b.json", 8), "a_b.json"},
      {"invalid UTF-8 shows as U+FFFD", "bad\xff.json", "bad\xef\xbf\xbd.json"},
      {"nothing left", " ... ", "download"},
      {"empty", "", "download"},
      {"a long name keeps its extension", long_stem + ".json", std::string(195, 'a') + ".json"},
      {"a long name without extension is cut", long_stem, std::string(200, 'a')},
      {"a cut never splits a character", long_accented, std::string(199, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.expected) << c.what;
}

TEST(Downloads, CopiesAreNumberedBeforeTheExtension) {
  struct Case {
    std::string name;
    unsigned n;
    std::string expected;
  };
  // Number 0 stands for the unchanged name. Only the last extension counts, so "archive.tar.gz"
  // gets its number before ".gz".
  const std::vector<Case> cases = {
      {"fleet-audit.json", 0, "fleet-audit.json"},       {"fleet-audit.json", 1, "fleet-audit (1).json"},
      {"fleet-audit.json", 12, "fleet-audit (12).json"}, {"README", 2, "README (2)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_download_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(Downloads, OnlyTheBridgesOwnObjectUrlsAreSaved) {
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    std::string uri;
    bool own;
  };
  // Comparing only the start of the text would let port 40001 pass as 4000, so the origin must be
  // followed by a slash. The origin with nothing after it is refused as well.
  const std::vector<Case> cases = {
      {"blob:http://127.0.0.1:4000/1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", true},
      {"blob:http://127.0.0.1:40001/1b9d6bcd", false},  // another port
      {"blob:http://127.0.0.1:4000", false},
      {"blob:http://example.com/1b9d6bcd", false},
      {"blob:null/1b9d6bcd", false},
      {"http://127.0.0.1:4000/index.html", false},
      {"data:text/plain,hello", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_blob_url(c.uri, origin), c.own) << c.uri;
}

TEST(Downloads, ReservingNeverTakesAnExistingFile) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "not" / "yet";
  auto first = reserve_download_file(folder, "fleet-audit.json");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "fleet-audit.json") << "the missing folder is made";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next reservation and can show whether that one overwrote it.
  std::ofstream(*first) << "kept";
  auto second = reserve_download_file(folder, "fleet-audit.json");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, folder / "fleet-audit (1).json");
  // A link in the way counts as taken, wherever it points.
  fs::create_symlink(dir.path() / "elsewhere", folder / "fleet-audit (2).json");
  // Nothing was written to the "(1)" path here, yet it must count as taken: reserving creates the
  // file itself. With the link at "(2)", the next free number is 3.
  auto third = reserve_download_file(folder, "fleet-audit.json");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, folder / "fleet-audit (3).json");
  // The link dangles, so a file here would mean that the reservation had written through it.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  std::ifstream in(*first);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "kept");

  // A folder that cannot be made says so.
  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no folder can be made beneath it.
  auto refused = reserve_download_file(dir.path() / "file" / "sub", "a.json");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot create the download folder"), std::string::npos) << refused.error();
}

TEST(Downloads, ThePageHearsWhereTheFileWentOrWhy) {
  // Both sides are parsed so that key order and spacing don't matter. An empty error must arrive
  // as null, not as "".
  EXPECT_EQ(
      base::parse_json(download_event_payload("main", "a.json", "/home/p/Downloads/a.json", "")).value(),
      base::parse_json(R"({"window":"main","file":"a.json","path":"/home/p/Downloads/a.json","error":null})").value());
  EXPECT_EQ(base::parse_json(download_event_payload("main", "a.json", {}, "no room")).value(),
            base::parse_json(R"({"window":"main","file":"a.json","path":null,"error":"no room"})").value());
}

}  // namespace
}  // namespace tr::app
