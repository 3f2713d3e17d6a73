/*
 * Checks how recording names are made fit for reports and for exported files, and how markers and
 * paths turn into JSON and text.
 */
#include "tr/record/names.hpp"

#include <gtest/gtest.h>

namespace tr::record {
namespace {

TEST(ExportNames, ReportAndExportRules) {
  const std::string letters70(70, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::string report;
    std::string exported;
  };
  // The two functions work in a different order, which the row with a space before 70 letters
  // shows: the report name trims first and keeps 60 letters, while the export name cuts to 60
  // characters first, then loses the space and keeps 59.
  const std::vector<Case> cases = {
      {"slash and colon", "a/b:c", "a_b_c", "a_b_c"},
      {"accents, parentheses, dots", "Café (2).x", "Café (2).x", "Café _2__x"},
      {"spaces only", "   ", "", "Session"},
      {"empty", "", "", "Session"},
      {"70 letters", letters70, std::string(60, 'a'), std::string(60, 'a')},
      {"a space then 70 letters", " " + letters70, std::string(60, 'a'), std::string(59, 'a')},
      {"other scripts and digits", "東京 ٣ Ⅻ ½", "東京 ٣ Ⅻ ½", "東京 ٣ Ⅻ ½"},
      {"emoji and symbols", "hi 😀+", "hi __", "hi __"},
      {"spaces trimmed", "  x y  ", "x y", "x y"},
      {"other white space is mapped before trimming", "\u3000x\t", "_x_", "_x_"},
      {"invalid UTF-8", "a\xff", "a_", "a_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_report_name(c.input), c.report) << c.name;
    EXPECT_EQ(sanitize_export_name(c.input), c.exported) << c.name;
  }
}

TEST(ExportNames, TakeCharsCountsScalarValues) {
  // The limit counts characters, not bytes: the two kept here take three bytes. A limit above the
  // length returns the whole text.
  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("😀😀😀", 2), "😀😀");
}

TEST(ExportNames, MarkerListsAndPaths) {
  std::vector<Marker> markers = {{3, MarkerKind::Screenshot, "s", std::nullopt},
                                 {9, MarkerKind::Reconnect, "r", tr::base::Json("why")}};
  // A marker without detail gets no detail key at all, not a null.
  EXPECT_EQ(write_marker_json(markers[0]), R"({"atMs":3,"kind":"screenshot","label":"s"})");
  tr::base::Json obj = tr::base::Json::object();
  obj["id"] = "x";
  write_marker_list(obj, markers);
  EXPECT_EQ(
      tr::base::dump_json(obj),
      R"({"id":"x","markers":[{"atMs":3,"kind":"screenshot","label":"s"},{"atMs":9,"kind":"reconnect","label":"r","detail":"why"}]})");
  tr::base::Json empty = tr::base::Json::object();
  // An empty list still writes its key, with an empty array.
  write_marker_list(empty, {});
  EXPECT_EQ(tr::base::dump_json(empty), R"({"markers":[]})");
  EXPECT_EQ(join_name("/a/b", "c d.mp4"), std::filesystem::path("/a/b/c d.mp4"));
  // The byte 0xff is not valid UTF-8, so it comes out as U+FFFD, in bytes EF BF BD.
  EXPECT_EQ(path_text(std::filesystem::path("/x/\xff.mp4")), "/x/\xEF\xBF\xBD.mp4");
}

}  // namespace
}  // namespace tr::record
