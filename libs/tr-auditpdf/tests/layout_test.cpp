/*
 * Checks text measuring, wrapping and shortening, the labels and time formats, and the placing of
 * headings, paragraphs and timeline rows, all without writing a PDF. The layout functions add text
 * runs and filled rectangles to the pages of a layout object and move its y position down, and the
 * tests read those items back. Positions are in points from the top of the page. Rows start at 46
 * on a new page and must end by 778, and many expected numbers follow from these two.
 */
#include "tr/auditpdf/layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tr/auditpdf/labels.hpp"
#include "tr/base/file.hpp"
#include "tr/base/utf8.hpp"

namespace tr::auditpdf {
namespace {

// The face the export picks first on Debian (fonts-noto-cjk).
std::shared_ptr<const pdf::FontFace> noto() {
  // Loaded once and shared by all tests, as the font file is large. The result stays null when the
  // file cannot be read or the face not loaded, and the fixture then stops the test in SetUp.
  static std::shared_ptr<const pdf::FontFace> face = [] {
    std::shared_ptr<const pdf::FontFace> out;
    auto text = base::read_file("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    if (!text) return out;
    auto loaded = pdf::FontFace::load(std::make_shared<const base::Bytes>(text->begin(), text->end()), 2);
    if (loaded) out = *loaded;
    return out;
  }();
  return face;
}

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(noto()) << "fonts-noto-cjk is missing (scripts/setup installs it)";
    // One face serves as both weights, so widths do not differ between them. Whether a run is bold
    // is still seen from the flag it carries.
    layout.regular = noto();
    layout.bold = noto();
  }
  // Gives the runs of one page in the order they were added, which the tests rely on when they
  // pick them by index. A page that does not exist throws.
  std::vector<TextRun> texts(std::size_t page = 0) const {
    std::vector<TextRun> out;
    for (const auto& item : layout.pages.at(page))
      if (const auto* t = std::get_if<TextRun>(&item)) out.push_back(*t);
    return out;
  }
  std::vector<FilledRect> rects(std::size_t page = 0) const {
    std::vector<FilledRect> out;
    for (const auto& item : layout.pages.at(page))
      if (const auto* r = std::get_if<FilledRect>(&item)) out.push_back(*r);
    return out;
  }
  PageLayout layout;
};

TEST(TimeFormatTest, LocalDateTimesAndTimesOfDay) {
  struct Case {
    std::uint64_t ms;
    std::int32_t offset;
    const char* date_time;
    const char* time_of_day;
  };
  // Milliseconds are cut off, not rounded: 1772600767999 still gives second 07. At 330 minutes
  // west, 05:06:07 UTC becomes 23:36:07 of the day before. One hour before the epoch the day count
  // must round down to -1, where rounding toward zero would give the wrong date.
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00 UTC+00:00", "00:00:00"},
      {1772600767999, 480, "2026-03-04 13:06:07 UTC+08:00", "13:06:07"},
      {1772600767999, -330, "2026-03-03 23:36:07 UTC-05:30", "23:36:07"},  // the previous day locally
      {0, -60, "1969-12-31 23:00:00 UTC-01:00", "23:00:00"},               // before the epoch
      {1709208000000, 0, "2024-02-29 12:00:00 UTC+00:00", "12:00:00"},     // leap day
      {951825600000, 45, "2000-02-29 12:45:00 UTC+00:45", "12:45:00"},
      {4102444799000, 0, "2099-12-31 23:59:59 UTC+00:00", "23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_local_time(c.ms, c.offset), c.date_time) << c.ms;
    EXPECT_EQ(format_time_of_day(c.ms, c.offset), c.time_of_day) << c.ms;
  }
}

TEST(LabelsTest, DurationsCategoriesAndSources) {
  struct Duration {
    std::uint64_t start, end;
    bool chinese;
    const char* text;
  };
  // Below an hour minutes and seconds are shown, from an hour on hours and minutes. Hours are not
  // turned into days: 90061000 ms is 25 h 1 min 1 s and prints as "25 h 1 min". An end before the
  // start counts as zero, where plain unsigned subtraction would wrap to a huge number.
  const Duration durations[] = {
      {1000, 1000, false, "0 min 0 s"},   {5000, 1000, false, "0 min 0 s"},  // ended before it started
      {0, 3599999, false, "59 min 59 s"}, {0, 3600000, false, "1 h 0 min"},   {0, 5400000, true, "1 小时 30 分"},
      {0, 61000, true, "1 分 1 秒"},      {0, 90061000, false, "25 h 1 min"},
  };
  for (const auto& d : durations) EXPECT_EQ(format_duration(d.start, d.end, d.chinese), d.text);

  EXPECT_EQ(category_label("massDelete", false), "Mass delete");
  EXPECT_EQ(category_label("massDelete", true), "批量删除");
  EXPECT_EQ(category_label("agent", true), "AI 智能体");
  // A category without a label is shown as it is written.
  EXPECT_EQ(category_label("custom", true), "custom");
  EXPECT_EQ(source_label("clipboard", true), "剪贴板");
  EXPECT_EQ(source_label("clipboard", false), "clipboard");
  EXPECT_EQ(source_label("Chat", true), "Chat");  // exact match only
  // Labels are found by their position in the list, so one put in the middle would shift all that
  // follow. Number 14 is the part before the page number in the footer.
  EXPECT_EQ(report_labels(true)[14], "第");
  EXPECT_EQ(report_labels(false)[10], "No sensitive operations were detected in this session.");
}

TEST(SeverityTest, HighestOfTheThreeWords) {
  using F = record::AuditFlag;
  struct Case {
    std::vector<F> flags;
    Severity expected;
  };
  // The order of the flags does not matter. A word that is not exactly one of the three counts for
  // nothing, so an entry can have flags and still have no severity.
  const Case cases[] = {
      {{}, Severity::None},
      {{F{"a", "low", "r", ""}}, Severity::Low},
      {{F{"a", "low", "r", ""}, F{"b", "medium", "r", ""}}, Severity::Medium},
      {{F{"a", "medium", "r", ""}, F{"b", "high", "r", ""}, F{"c", "low", "r", ""}}, Severity::High},
      {{F{"a", "High", "r", ""}, F{"b", "critical", "r", ""}}, Severity::None},  // compared exactly
  };
  for (const auto& c : cases) {
    record::AuditEntry e;
    e.flags = c.flags;
    EXPECT_EQ(highest_severity(e), c.expected);
  }
}

TEST_F(LayoutTest, MeasuresWhatThePageDraws) {
  const auto& face = *noto();
  EXPECT_EQ(text_width(face, "", 10), 0);
  // A character no face has is the missing-glyph box, one em wide in Noto.
  EXPECT_DOUBLE_EQ(text_width(face, "\U0010FFFD", 10), 10);
  EXPECT_DOUBLE_EQ(text_width(face, "会", 10), 10);  // a full-width ideograph is one em
  EXPECT_DOUBLE_EQ(text_width(face, "会\U0010FFFD", 9), 18);
  EXPECT_GT(text_width(face, "W", 10), text_width(face, "i", 10));
  // Hebrew comes from the fallback that has it.
  auto bytes = base::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(bytes);
  auto dejavu = pdf::FontFace::load(std::make_shared<const base::Bytes>(bytes->begin(), bytes->end()), 0);
  ASSERT_TRUE(dejavu);
  // Faces are asked in this order, and the second is used for characters the first lacks. The
  // chain holds plain pointers, so both faces must outlive it.
  const FaceChain chain{&face, dejavu->get()};
  // This font has 2048 units to the em, so advance times size divided by 2048 is the width in
  // points.
  const double shin = (*dejavu)->advance(*(*dejavu)->glyph_for(U'\u05E9')) * 10.0 / 2048;
  EXPECT_DOUBLE_EQ(text_width(chain, "\u05E9", 10), shin);
  // When no face has the character, the box of the first face is used: the 10 added here is one em
  // of Noto at size 10.
  EXPECT_DOUBLE_EQ(text_width(chain, "\u05E9\U0010FFFD", 10), shin + 10);
}

TEST_F(LayoutTest, WrapsAtWordsCharactersAndLineFeeds) {
  const auto& face = *noto();
  // Limits are measured from the text that should just fit, so the cases do not depend on the
  // font's numbers. They also show that a line exactly as wide as the limit is not broken.
  const auto w = [&](const char* t) { return text_width(face, t, 9); };
  struct Case {
    const char* name;
    const char* text;
    double limit;
    std::vector<std::string> lines;
  };
  // In "ab abcdefgh" at the width of "abcd", the long word does not fill up the first line: "ab"
  // stands alone and the word is then cut into "abcd" and "efgh".
  const Case cases[] = {
      {"empty text gives one empty line", "", 100, {""}},
      {"line feeds are kept", "a\nb", 100, {"a", "b"}},
      {"a trailing line feed gives a last empty line", "a\n", 100, {"a", ""}},
      {"trailing white space is dropped, leading kept", "  ab   ", 100, {"  ab"}},
      {"breaks between words", "alpha beta gamma", w("alpha beta"), {"alpha beta", "gamma"}},
      {"a word wider than the line is cut between characters", "abcdefgh", w("abc"), {"abc", "def", "gh"}},
      {"Chinese breaks between any two characters", "会话审计报告", w("会话审"), {"会话审", "计报告"}},
      {"a long word after text starts on its own line", "ab abcdefgh", w("abcd"), {"ab", "abcd", "efgh"}},
      {"white space at a break is dropped", "ab      cd", w("ab  "), {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(face, c.text, 9, c.limit), c.lines) << c.name;
}

// A text cut short on the page loses whole characters only: never half an
// escape that stands for a direction control, nor a mark or an emoji
// sequence apart from what it belongs to. Each case is its units, none of
// which may be cut; every width from one character to the whole is tried.
TEST_F(LayoutTest, ShortenedTextsKeepCharactersAndEscapesWhole) {
  const auto& face = *noto();
  auto bytes = base::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_TRUE(bytes);
  auto dejavu = pdf::FontFace::load(std::make_shared<const base::Bytes>(bytes->begin(), bytes->end()), 0);
  ASSERT_TRUE(dejavu);
  const FaceChain faces{&face, dejavu->get()};
  const auto chars = [](std::string_view ascii) {
    std::vector<std::string> out;
    for (char c : ascii) out.emplace_back(1, c);
    return out;
  };
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"a direction escape inside a long word",
       join(
           {chars("Workstation-north-"), {"\\u{2067}"}, chars("evil"), {"\\u{2069}"}, chars("-rack12 · 123 456 789")})},
      {"escapes side by side",
       join({chars("Lab"), {"\\u{202e}", "\\u{202c}", "\\u{200f}"}, chars("abcdefghijklmnop")})},
      {"a letter and its combining marks",
       join({chars("Cafe"), {"e\u0301\u0323"}, chars("-terminal-"), {"n\u0303"}, chars("o")})},
      {"emoji sequences and flags", join({chars("Desk"),
                                          {"\U0001F469\u200D\U0001F469\u200D\U0001F467"},
                                          {"\U0001F1E8\U0001F1F3"},
                                          {"\U0001F44D\U0001F3FD"},
                                          chars("ok")})},
      {"Hangul syllables of jamo", join({{"\u1100\u1161\u11A8", "\u1102\u1161"}, chars("-host")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::vector<std::size_t> cuts{0};  // the allowed cuts, in code points
    for (const auto& u : c.units) {
      text += u;
      // Adds up the code points of the units. "Cafe" gives cuts 1 to 4, and the letter with two
      // marks after it adds three at once, so 7 is the next allowed cut and 5 and 6 are not.
      cuts.push_back(cuts.back() + base::utf8_code_points(u).size());
    }
    // The shown part must be a true beginning of the text and end at one of the allowed cuts.
    const auto whole_at = [&](std::string_view shown) {
      const std::size_t n = base::utf8_code_points(shown).size();
      return text.starts_with(shown) && std::find(cuts.begin(), cuts.end(), n) != cuts.end();
    };
    // Tries each count, also those inside a unit, where the prefix has to fall back to a boundary,
    // and one past the end.
    for (std::size_t n = 0; n <= cuts.back() + 1; ++n) EXPECT_TRUE(whole_at(whole_prefix(text, n))) << n;
    const double full = text_width(faces, text, 9);
    for (double limit = 4; limit < full; limit += 0.75) {
      const std::string line = one_line_text(faces, text, 9, limit);
      // The limit is below the full width in each round, so something is always cut and the
      // ellipsis must be there.
      ASSERT_TRUE(line.ends_with("\u2026")) << limit << ": " << line;
      // The ellipsis is three bytes in UTF-8.
      const std::string_view kept = std::string_view(line).substr(0, line.size() - 3);
      EXPECT_TRUE(whole_at(kept)) << "at width " << limit << ": " << line;
    }
    EXPECT_EQ(one_line_text(faces, text, 9, full + 1), text);
  }
  // What wrapping keeps besides: white space and middle dots before the ellipsis go.
  const auto w = [&](const char* t) { return text_width(faces, t, 9); };
  // "123" does not fit whole into the width of "Desk · 12", so the line breaks before it. What is
  // left ends in a space and a dot, and both go before the ellipsis is added.
  EXPECT_EQ(one_line_text(faces, "Desk · 123 456 789", 9, w("Desk · 12")), "Desk\u2026");
  // The width is ample here: a line feed ends the shown part too, and the ellipsis stands for what
  // follows it.
  EXPECT_EQ(one_line_text(faces, "a\nb", 9, 100), "a\u2026");
}

TEST_F(LayoutTest, HeadingsAndParagraphsMoveToANewPageAtTheBottom) {
  // A heading takes 32 points: its baseline is 24 below the start, and the thin rule lies at 30,
  // so y goes from 100 to 132.
  layout.y = 100;
  layout_heading(layout, "Heading");
  EXPECT_EQ(layout.y, 132);
  EXPECT_EQ(texts()[0], (TextRun{"Heading", 46, 124, 12, true, kInk}));
  EXPECT_EQ(rects()[0], (FilledRect{46, 130, 503, 0.6, kHairline}));

  layout.y = 740;  // 740 + 40 passes the bottom limit
  layout_heading(layout, "Next");
  ASSERT_EQ(layout.pages.size(), 2u);
  // At the top of a new page the baseline is 46 + 24 = 70.
  EXPECT_EQ(texts(1)[0].y, 70);

  layout.y = 770;
  // The lines are 14.5 points apart, so 770 + 14.5 would pass 778 and the paragraph moves on. The
  // baselines are then 46 + 14.5 = 60.5 and 75.
  layout_paragraph(layout, "one\ntwo", false, kMuted, 10);
  ASSERT_EQ(layout.pages.size(), 3u);
  EXPECT_DOUBLE_EQ(texts(2)[0].y, 60.5);
  EXPECT_DOUBLE_EQ(texts(2)[1].y, 75);
}

TEST_F(LayoutTest, TimelineRows) {
  using F = record::AuditFlag;
  struct Case {
    const char* name;
    record::AuditEntry entry;
    bool chinese;
    std::vector<std::string> lines;  // text lines then flag lines
    std::optional<Rgb> tint;         // nothing: no tint and no bar
    Rgb flag_colour;
  };
  const auto entry = [](std::string text, std::optional<std::string> actor, std::vector<F> flags) {
    record::AuditEntry e;
    e.at = 1772600767999;
    e.source = "chat";
    e.kind = "message";
    e.text = std::move(text);
    e.actor = std::move(actor);
    e.flags = std::move(flags);
    return e;
  };
  // In the row with three flags, the two of category "policy" share one label, taken from the
  // first of them, while tint and colour follow the highest severity. So rule r1 is named although
  // r2 is the high one.
  const Case cases[] = {
      {"empty text, no flags", entry("", std::nullopt, {}), false, {""}, std::nullopt, kMuted},
      {"actor put in front", entry("opened a file", "ann", {}), false, {"ann: opened a file"}, std::nullopt, kMuted},
      {"text already starting with the actor",
       entry("ann opened it", "ann", {}),
       false,
       {"ann opened it"},
       std::nullopt,
       kMuted},
      {"empty actor", entry("x", "", {}), false, {"x"}, std::nullopt, kMuted},
      {"one label per category, the model's marked AI",
       entry("rm -rf", std::nullopt,
             {F{"policy", "medium", "r1", "model"}, F{"policy", "high", "r2", "user"}, F{"exfil", "low", "r3", ""}}),
       false,
       {"rm -rf", "Policy (r1) · AI  ·  Data out (r3)"},
       kHighTint,
       kHigh},
      {"medium tint",
       entry("t", std::nullopt, {F{"elevation", "medium", "sudo", ""}}),
       true,
       {"t", "提权 (sudo)"},
       kMediumTint,
       kMedium},
      {"low tint", entry("t", std::nullopt, {F{"x", "low", "r", ""}}), false, {"t", "x (r)"}, kLowTint, kLow},
      {"no known severity: no tint, muted flag line",
       entry("t", std::nullopt, {F{"credential", "severe", "r", ""}}),
       false,
       {"t", "Credentials (r)"},
       std::nullopt,
       kMuted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty page, so the runs and rectangles read back belong to this row alone.
    layout = PageLayout{};
    layout.regular = noto();
    layout.bold = noto();
    layout.y = 200;
    layout_timeline_row(layout, c.entry, c.chinese, 480);
    // 13 points for each text or flag line and 6 for the gap: a row with one of each is 32 high
    // and ends at 232.
    const double h = 13.0 * static_cast<double>(c.lines.size()) + 6;
    EXPECT_EQ(layout.y, 200 + h);
    const auto t = texts();
    // The two besides the lines are the time and the source, which come first.
    ASSERT_EQ(t.size(), 2 + c.lines.size());
    // The first baseline is 13 below the row's start, and time, source and first text line share
    // it.
    EXPECT_EQ(t[0], (TextRun{"13:06:07", 46, 213, 8.5, false, kMuted}));
    EXPECT_EQ(t[1].text, c.chinese ? "聊天" : "chat");
    EXPECT_EQ(t[1].x, 100);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(t[2 + i].text, c.lines[i]);
      EXPECT_EQ(t[2 + i].x, 162);
      EXPECT_EQ(t[2 + i].y, 213 + 13.0 * static_cast<double>(i));
    }
    if (!c.entry.flags.empty()) {
      // The flag line is the last run of the row and takes the colour of its severity.
      EXPECT_TRUE(t.back().bold);
      EXPECT_EQ(t.back().colour, c.flag_colour);
    }
    const auto r = rects();
    if (c.tint) {
      ASSERT_EQ(r.size(), 2u);
      // The tint goes in before the bar, starts one point below the row's start and is as high as
      // the whole row, flag line included.
      EXPECT_EQ(r[0], (FilledRect{42, 201, 511, h, *c.tint}));
      EXPECT_EQ(r[1].width, 2);
      EXPECT_EQ(r[1].colour, c.flag_colour);
    } else {
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST_F(LayoutTest, TimelineRowThatWouldPassTheBottomStartsANewPage) {
  record::AuditEntry e;
  e.text = "x";
  layout.y = 760;  // 760 + 19 > 778
  layout_timeline_row(layout, e, false, 0);
  ASSERT_EQ(layout.pages.size(), 2u);
  // The row moves as a whole: no time, text or tint is left on the page it did not fit.
  EXPECT_TRUE(layout.pages[0].empty());
  EXPECT_EQ(layout.y, 46 + 19);
}

// A row taller than a page starts where it is (on a new page when not a
// line fits there) and goes on over the next, every line once and in order
// above the bottom limit, each part tinted; the time heads the first part.
TEST_F(LayoutTest, TimelineRowTallerThanAPageGoesOnOverPages) {
  record::AuditEntry e;
  for (int i = 0; i < 130; ++i) e.text += "line" + std::to_string(i) + "\n";
  // A line feed at the end would give one more, empty line. Without it there are 130 text lines
  // and one flag line, 131 in all.
  e.text.pop_back();
  e.flags = {{"policy", "high", "r", ""}};
  // Less the gap of 6, a full page holds (778 - 46 - 6) / 13, so 55 lines, and below 300 there is
  // room for 36. The first case leaves 131 - 36 - 55 = 40 lines and ends at 572. At 770 no line
  // fits, so the first page stays empty and two full pages leave 21 lines, ending at 325.
  const struct {
    double y;
    std::size_t first_page;  // of the row
    std::size_t pages;
    double end_y;
  } cases[] = {
      {300, 0, 3, 46 + 13.0 * (131 - 36 - 55) + 6},  // 36 lines fit below 300
      {770, 1, 4, 46 + 13.0 * (131 - 2 * 55) + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y);
    layout = PageLayout{};
    layout.regular = noto();
    layout.bold = noto();
    layout.y = c.y;
    layout_timeline_row(layout, e, false, 0);
    ASSERT_EQ(layout.pages.size(), c.pages);
    if (c.first_page > 0) EXPECT_TRUE(layout.pages[0].empty());
    std::vector<std::string> lines;
    for (std::size_t p = c.first_page; p < layout.pages.size(); ++p) {
      const auto t = texts(p);
      const auto r = rects(p);
      // Each part has its own tint and bar, so a part that goes on over the page is still seen as
      // flagged.
      ASSERT_EQ(r.size(), 2u) << "page " << p;
      // Page 0 holds a part in the first case alone, where it begins at the given y; the other
      // parts begin at the top of their page.
      EXPECT_EQ(r[0].y, (p == 0 ? c.y : 46) + 1);
      EXPECT_LE(r[0].y + r[0].height, kBottomLimit + 1) << "page " << p;
      for (const auto& run : t) {
        // Baselines stay 6 points above the limit, which leaves room for the gap after the last
        // line.
        EXPECT_LE(run.y, kBottomLimit - 6) << run.text;
        // Text and flag lines start at 162, which leaves out the time and the source.
        if (run.x == 162) lines.push_back(run.text);
      }
      // A part that goes on begins with text, so time and source are not printed again.
      EXPECT_EQ(t.front().x, p == c.first_page ? 46 : 162) << "page " << p;
    }
    ASSERT_EQ(lines.size(), 131u);
    for (int i = 0; i < 130; ++i) EXPECT_EQ(lines[i], "line" + std::to_string(i));
    EXPECT_EQ(lines.back(), "Policy (r)");
    // The position counts from the last part alone, so the next row follows directly below it.
    EXPECT_EQ(layout.y, c.end_y);
  }
}

}  // namespace
}  // namespace tr::auditpdf
