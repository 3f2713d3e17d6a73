/*
 * Pins the JSON that hand-off records travel as, and which file names are acceptable. Writers are
 * held to exact text, while the readers are given other key orders, unknown keys and malformed
 * values to show where their tolerance ends. Parsing settles only the shape of a record: a
 * manifest with an odd kind or no entries still parses, so its content has to be judged
 * separately. Frames go through an in-memory stream that can be told to fail its writes.
 */
#include "tr/cliphandoff/messages.hpp"

#include <gtest/gtest.h>

#include "tr/session_files/testing.hpp"

namespace tr::cliphandoff {
namespace {

using session_files::testing::frame_of;
using session_files::testing::MemStream;

TEST(HandoffFrame, WriteFailureIsReturned) {
  MemStream out;
  out.fail_writes = true;
  auto w = write_reply(out, true, std::nullopt);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "stream shut down");
}

// Compares whole texts, so key order, spacing and spelling are all fixed, including the mix of
// total_bytes inside the manifest and totalBytes in the summary. An absent error is written as
// null, not left out, while message appears only for the Error kind. The entry has a local path
// set, and the expected text shows that it is not written.
TEST(HandoffRecords, WritersUseCompactJsonInDeclaredOrder) {
  FileHandoff m{kHandoffKind, {{"a.txt", 3, std::string(64, 'a'), "/local/a.txt"}}, 3};
  EXPECT_EQ(
      base::dump_json(offer_msg_json({"0123456789abcdef", m})),
      R"({"id":"0123456789abcdef","manifest":{"kind":"tr-files/clipboard-handoff-v1","entries":[{"name":"a.txt","size":3,"blake3":")" +
          std::string(64, 'a') + R"("}],"total_bytes":3}})");
  EXPECT_EQ(base::dump_json(pull_req_json({"o", "p", "t", {"x", "y"}})),
            R"({"offerId":"o","pasteId":"p","token":"t","dest":["x","y"]})");
  EXPECT_EQ(base::dump_json(reply_json({true, std::nullopt})), R"({"ok":true,"error":null})");
  EXPECT_EQ(base::dump_json(reply_json({false, "no"})), R"({"ok":false,"error":"no"})");
  EXPECT_EQ(base::dump_json(pull_msg_json({PullMsg::Kind::Progress, {}})), R"({"t":"progress"})");
  EXPECT_EQ(base::dump_json(pull_msg_json({PullMsg::Kind::Done, {}})), R"({"t":"done"})");
  EXPECT_EQ(base::dump_json(pull_msg_json({PullMsg::Kind::Error, "m"})), R"({"t":"error","message":"m"})");
  // The summary carries names, sizes and the total, and leaves out the digests and the kind.
  EXPECT_EQ(base::dump_json(offer_summary_json(offer_summary("id", m))),
            R"({"offerId":"id","files":[{"name":"a.txt","size":3}],"totalBytes":3})");
}

// The size is the largest 64-bit value, which a reader going through a double would round. The
// upper-case digest must come back as sent, and the total of 0 does not match the entry, which
// parsing lets through.
TEST(HandoffRecords, RoundTripDropsLocalPaths) {
  FileHandoff m{kHandoffKind, {{"é.pdf", 18446744073709551615u, std::string(64, 'F'), "/secret/path"}}, 0};
  OfferMsg sent{"0123456789abcdef", m};
  auto back = parse_offer_msg(base::dump_json(offer_msg_json(sent)));
  ASSERT_TRUE(back.ok()) << back.error();
  // The path never went into the JSON, so the sent copy has to lose it before the two can be
  // equal.
  sent.manifest.entries[0].path.clear();
  EXPECT_EQ(*back, sent);
}

// A reply may be an object with keys in any order, or an array in declared order whose missing
// tail means no error: [true] reads as ok without one. Unknown keys are skipped, but a repeated
// key, a third array element or a second value after the first is refused. Where parses is false,
// expected is not looked at.
TEST(HandoffRecords, ReplyReaderCases) {
  struct Case {
    const char* body;
    bool parses;
    Reply expected;
  };
  const Case cases[] = {
      {R"({"ok":false})", true, {false, std::nullopt}},
      {R"({"ok":true,"error":null,"x":1})", true, {true, std::nullopt}},
      {R"({"error":"why","ok":false})", true, {false, "why"}},
      {R"([false,"why"])", true, {false, "why"}},
      {R"([true])", true, {true, std::nullopt}},
      {" \t\r\n{\"ok\":true} \n", true, {true, std::nullopt}},
      {R"([])", false, {}},
      {R"([true,null,1])", false, {}},
      {R"({"ok":1})", false, {}},
      {R"({"ok":true,"ok":false})", false, {}},
      {R"({"ok":true,"error":5})", false, {}},
      {R"({"error":null})", false, {}},
      {R"({"ok":true} {})", false, {}},
      {R"("ok")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_reply(c.body);
    ASSERT_EQ(r.ok(), c.parses);
    if (c.parses) {
      EXPECT_EQ(*r, c.expected);
    }
  }
  auto missing = parse_reply(R"({"error":null})");
  EXPECT_EQ(missing.error(), "missing field `ok`");
}

TEST(HandoffRecords, PullMsgReaderCases) {
  struct Case {
    const char* body;
    bool parses;
    PullMsg expected;
  };
  // The kind in t may come after the fields that depend on it. Unlike a reply, this record has no
  // array form, an unknown kind is refused, and an error must bring its message.
  const Case cases[] = {
      {R"({"message":"m","t":"error"})", true, {PullMsg::Kind::Error, "m"}},
      {R"({"t":"progress","n":5})", true, {PullMsg::Kind::Progress, {}}},
      {R"({"t":"done"})", true, {PullMsg::Kind::Done, {}}},
      {R"({"t":"paused"})", false, {}},
      {R"({"t":"error"})", false, {}},
      {R"({"message":"m"})", false, {}},
      {R"(["done"])", false, {}},
      {R"({"t":"done","t":"done"})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_pull_msg(c.body);
    ASSERT_EQ(r.ok(), c.parses);
    if (c.parses) {
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(HandoffRecords, ManifestAndPullReaderCases) {
  const std::string d(64, '0');
  struct Case {
    std::string body;
    bool parses;
  };
  // Unknown keys are skipped inside an entry as well as at the top, and the array form works at
  // all three levels. A size must be a whole number from 0 up to 18446744073709551615; the case
  // ending in 616 is one past that and must fail instead of wrapping to 0.
  const Case offers[] = {
      {R"({"manifest":{"total_bytes":1,"entries":[{"blake3":")" + d +
           R"(","size":1,"name":"a","extra":[1]}],"kind":"k"},"id":"i","more":{}})",
       true},
      {R"(["i",["k",[["a",1,")" + d + R"("]],1]])", true},
      {R"({"id":"i","manifest":{"kind":"k","entries":[{"name":"a","size":-1,"blake3":"x"}],"total_bytes":0}})", false},
      {R"({"id":"i","manifest":{"kind":"k","entries":[{"name":"a","size":1.5,"blake3":"x"}],"total_bytes":0}})", false},
      {R"({"id":"i","manifest":{"kind":"k","entries":[{"name":"a","size":18446744073709551616,"blake3":"x"}],"total_bytes":0}})",
       false},
      {R"({"id":"i","manifest":{"kind":"k","entries":{},"total_bytes":0}})", false},
      {R"({"id":"i","manifest":{"kind":"k","entries":[],"total_bytes":0}})", true},
      {R"({"id":"i","manifest":{"kind":"k","entries":[]}})", false},
      {R"({"id":7,"manifest":{"kind":"k","entries":[],"total_bytes":0}})", false},
      {R"({"id":"i"})", false},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_offer_msg(c.body).ok(), c.parses);
  }
  // An empty dest list is a valid request, but a bare string is not taken as a list of one.
  const Case pulls[] = {
      {R"({"dest":["a","b"],"token":"t","pasteId":"p","offerId":"o"})", true},
      {R"(["o","p","t",[]])", true},
      {R"({"offerId":"o","pasteId":"p","token":"t","dest":[1]})", false},
      {R"({"offerId":"o","pasteId":"p","token":"t"})", false},
      {R"({"offerId":"o","pasteId":"p","token":"t","dest":"a"})", false},
  };
  for (const auto& c : pulls) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_pull_req(c.body).ok(), c.parses);
  }
  EXPECT_EQ(parse_offer_msg(R"({"id":"i"})").error(), "missing field `manifest`");
}

// The frame itself is complete and only its body is empty, so the failure comes from parsing and
// must still carry a text.
TEST(HandoffRecords, EmptyFrameBodyDoesNotParse) {
  MemStream in(frame_of(""));
  auto r = read_reply(in);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text.empty());
}

TEST(HandoffNames, AcceptAndRejectLists) {
  const std::string rejected[] = {"",
                                  ".",
                                  "..",
                                  "a/b",
                                  "a:b",
                                  "a\\b",
                                  "x?",
                                  "a*b",
                                  "a<b",
                                  "a>b",
                                  "a|b",
                                  "a\"b",
                                  "tab\there",
                                  std::string("nul\0x", 5),
                                  "del\x7f",
                                  "name.",
                                  "name ",
                                  " name",
                                  "CON",
                                  "con.txt",
                                  "Lpt9.log",
                                  "COM\u00b9",
                                  "aux .tar.gz",
                                  "report.trpart",
                                  "report.trpart.log",
                                  std::string(256, 'a')};
  // Printing the quoted form keeps control characters readable in a failure message.
  for (const auto& name : rejected) EXPECT_FALSE(check_handoff_name(name)) << quoted_name(name);
  const std::string accepted[] = {"CONSOLE",       "COM10", "file.txt",   "\u00e9t\u00e9.pdf",   ".hidden",
                                  "report.TRPART", "a b",   "COM\u00b9x", std::string(255, 'a'), "LPT",
                                  ".trpart.x"};
  for (const auto& name : accepted) EXPECT_TRUE(check_handoff_name(name)) << quoted_name(name);
}

TEST(HandoffNames, ReservedDeviceNames) {
  struct Case {
    const char* name;
    bool reserved;
  };
  const Case cases[] = {{"nul", true},       {"NUL.tar.gz", true}, {"com0", true},      {"lpt\u00b3.x", true},
                        {"prn  .txt", true}, {"COM", false},       {"COM10", false},    {" .txt", false},
                        {"", false},         {"CONX", false},      {"LPT\u00b4", false}};
  for (const auto& c : cases) EXPECT_EQ(is_reserved_device_name(c.name), c.reserved) << c.name;
}

TEST(HandoffNames, QuotedForm) {
  struct Case {
    std::string name;
    const char* quoted;
  };
  const Case cases[] = {
      {"CON", R"("CON")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u{1}\u{1f}\u{7f}")"},
      {"\u00e9\u0085", "\"\u00e9\\u{85}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_name(c.name), c.quoted);
  EXPECT_EQ(unsafe_name_text("a:b"), R"(unsafe file name: "a:b")");
}

}  // namespace
}  // namespace tr::cliphandoff
