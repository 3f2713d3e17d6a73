/*
 * Checks the JSON form of ops, op kinds, presence, settings, pair lists and attachments in both
 * directions. Most cases go from text through a reader to a record and through the matching writer
 * back to text, which shows both what input is tolerated and the single form that is written. The
 * remaining tests start from records: one pins the exact text for special values, the other writes
 * an op of each kind and requires the op read back to be equal. Error texts are compared word for
 * word, so rewording one in a reader breaks a case.
 */
#include "tr/collab/records.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tr::collab {
namespace {

// Selects the reader and writer that round_trip pairs up. A new value needs its own case in that
// switch, or the result is an empty string instead of an error.
enum class Rec { Op, Kind, Presence, Setting, Pairs, Attachment };

// Reads `json` as the record and writes it back; a read error comes back as "ERR: " + its text.
std::string round_trip(Rec rec, std::string_view json) {
  // Text that is not JSON at all gets another prefix than a reader's refusal, so a typo in a
  // case's input can't pass for the expected "ERR: " result.
  auto parsed = tr::base::parse_json(json, 127);
  if (!parsed) return "PARSE: " + parsed.error().text;
  std::string out;
  // The readers return different result types but share one error type, so a single helper serves
  // them all.
  auto fail = [](const ReadError& e) { return "ERR: " + e.text; };
  switch (rec) {
    case Rec::Op: {
      auto r = read_op(*parsed);
      if (!r) return fail(r.error());
      write_op(out, *r);
      break;
    }
    // Reads a kind on its own, so these cases need no id, lamport or time around it.
    case Rec::Kind: {
      auto r = read_op_kind(*parsed);
      if (!r) return fail(r.error());
      write_op_kind(out, *r);
      break;
    }
    case Rec::Presence: {
      auto r = read_presence(*parsed);
      if (!r) return fail(r.error());
      write_presence(out, *r);
      break;
    }
    case Rec::Setting: {
      auto r = read_setting(*parsed);
      if (!r) return fail(r.error());
      write_setting(out, *r);
      break;
    }
    // Reading already sorts the pairs by first number and drops repeated ones. [[2,5],[1,3],[2,7]]
    // comes out as [[1,3],[2,7]], the later value for 2 winning.
    case Rec::Pairs: {
      auto r = read_pair_list(*parsed);
      if (!r) return fail(r.error());
      write_pair_list(out, *r);
      break;
    }
    case Rec::Attachment: {
      auto r = read_attachment(*parsed);
      if (!r) return fail(r.error());
      write_attachment(out, *r);
      break;
    }
  }
  return out;
}

// The order is part of the format: a kind may also be given by its position, counted from 0. That
// makes shapeBegin 3 and recording 12, and 13 is refused as out of range. A tag put in the middle
// would shift the numbers of those after it.
constexpr std::string_view kTagList =
    "one of `join`, `leave`, `chat`, `shapeBegin`, `shapeAppend`, `shapeEnd`, `undo`, `clear`, `setRole`, "
    "`setController`, `raiseHand`, `setSetting`, `recording`";

// Readers accept more than the writers produce: keys in any order, unknown keys, a record as an
// array of its fields, and a tag as a number. What is written is always the object form with the
// keys in fixed order. Where an input is refused, the error names the first problem in field
// order; an op that lacks both lamport and kind is reported for lamport.
TEST(Records, ReadAndWriteBack) {
  struct Case {
    const char* name;
    Rec rec;
    std::string input;
    std::string expected;  // canonical text, or "ERR: " + error text
  };
  // Serves as input and as expected text. It comes back unchanged, and the array form and the form
  // with shuffled and extra keys must both lead to it.
  const std::string leave_op = R"({"id":{"actor":5,"seq":1},"lamport":40,"ts_ms":7,"kind":{"t":"leave"}})";
  // Integers must be written as such: 40.0 and 4e1 are refused, and 18446744073709551616, one past
  // the largest u64, turns into a floating number and is refused too. A width of 1e39 is beyond
  // f32 and becomes infinity, which JSON can't express, so null is written; a null coordinate is
  // refused on reading, so that text does not read back. Some fields may be absent: a missing
  // controller or presence position is written as null, while a recording's stopped is left out
  // altogether. In array form the tag is not counted, so seven shapeBegin fields follow it and six
  // are too few.
  const Case cases[] = {
      // pair lists
      {"pairs sorted, later duplicate wins", Rec::Pairs, "[[2,5],[1,3],[2,7]]", "[[1,3],[2,7]]"},
      {"empty pair list", Rec::Pairs, "[]", "[]"},
      {"pair of three", Rec::Pairs, "[[1,2,3]]", "ERR: invalid length 3, expected a tuple of size 2"},
      {"pairs as an object", Rec::Pairs, R"({"1":2})", "ERR: invalid type: map, expected a sequence"},
      // integers
      {"op canonical", Rec::Op, leave_op, leave_op},
      {"lamport 40.0 is not an integer", Rec::Op,
       R"({"id":{"actor":5,"seq":1},"lamport":40.0,"ts_ms":7,"kind":{"t":"leave"}})",
       "ERR: invalid type: floating point `40.0`, expected u64"},
      {"negative lamport", Rec::Op, R"({"id":{"actor":5,"seq":1},"lamport":-1,"ts_ms":7,"kind":{"t":"leave"}})",
       "ERR: invalid value: integer `-1`, expected u64"},
      {"lamport in exponent form", Rec::Op,
       R"({"id":{"actor":5,"seq":1},"lamport":4e1,"ts_ms":7,"kind":{"t":"leave"}})",
       "ERR: invalid type: floating point `40.0`, expected u64"},
      {"lamport beyond u64", Rec::Op,
       R"({"id":{"actor":5,"seq":1},"lamport":18446744073709551616,"ts_ms":7,"kind":{"t":"leave"}})",
       "ERR: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"largest u64", Rec::Op,
       R"({"id":{"actor":5,"seq":1},"lamport":18446744073709551615,"ts_ms":7,"kind":{"t":"leave"}})",
       R"({"id":{"actor":5,"seq":1},"lamport":18446744073709551615,"ts_ms":7,"kind":{"t":"leave"}})"},
      // op forms
      {"keys in any order, unknown keys skipped", Rec::Op,
       R"({"kind":{"x":1,"t":"leave","y":[]},"zz":null,"ts_ms":7,"lamport":40,"id":{"seq":1,"actor":5,"q":0}})",
       leave_op},
      {"op as an array of four", Rec::Op, R"([[5,1],40,7,["leave"]])", leave_op},
      {"op as an array of three", Rec::Op, R"([[5,1],40,7])",
       "ERR: invalid length 3, expected struct Op with 4 elements"},
      {"op without lamport names it", Rec::Op, R"({"id":{"actor":5,"seq":1},"ts_ms":7})",
       "ERR: missing field `lamport`"},
      {"op that is a string", Rec::Op, R"("op")", "ERR: invalid type: string \"op\", expected struct Op"},
      // kinds
      {"kind without t", Rec::Kind, R"({"shape_seq":3})", "ERR: missing field `t`"},
      {"kind number 3 is shapeBegin", Rec::Kind,
       R"({"t":3,"layer":"board","tool":"pen","color":"#fff","width":2,"fade":false,"points":[[0,0.5]]})",
       R"({"t":"shapeBegin","layer":"board","tool":"pen","color":"#fff","width":2.0,"fade":false,"points":[[0.0,0.5]],"text":null})"},
      {"kind number 12 is recording", Rec::Kind, R"({"t":12,"on":true})", R"({"t":"recording","on":true})"},
      {"recording in array form", Rec::Kind, R"(["recording",false])", R"({"t":"recording","on":false})"},
      {"recording without on", Rec::Kind, R"({"t":"recording"})", "ERR: missing field `on`"},
      {"a recording stopped by itself keeps its reason", Rec::Kind,
       R"({"t":"recording","on":false,"stopped":"i/o: No space left on device"})",
       R"({"t":"recording","on":false,"stopped":"i/o: No space left on device"})"},
      {"its reason in array form", Rec::Kind, R"(["recording",false,"mp4: HEVC SPS too short"])",
       R"({"t":"recording","on":false,"stopped":"mp4: HEVC SPS too short"})"},
      {"a null reason is none", Rec::Kind, R"({"t":"recording","on":false,"stopped":null})",
       R"({"t":"recording","on":false})"},
      {"a reason that is no text", Rec::Kind, R"({"t":"recording","on":false,"stopped":5})",
       "ERR: invalid type: integer `5`, expected a string"},
      {"kind number 13", Rec::Kind, R"({"t":13})",
       "ERR: invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {"unknown tag lists them all", Rec::Kind, R"({"t":"erase"})",
       "ERR: unknown variant `erase`, expected " + std::string(kTagList)},
      {"tags are case-sensitive", Rec::Kind, R"({"t":"Leave"})",
       "ERR: unknown variant `Leave`, expected " + std::string(kTagList)},
      {"shapeEnd in array form with no value", Rec::Kind, R"(["shapeEnd"])",
       "ERR: invalid length 0, expected struct variant OpKind::ShapeEnd with 1 element"},
      {"shapeEnd in array form", Rec::Kind, R"(["shapeEnd",4])", R"({"t":"shapeEnd","shape_seq":4})"},
      {"shapeBegin text null or given", Rec::Kind,
       R"({"t":"shapeBegin","layer":"screen","tool":"text","color":"#abc","width":1.5,"fade":true,"points":[],"text":"hi"})",
       R"({"t":"shapeBegin","layer":"screen","tool":"text","color":"#abc","width":1.5,"fade":true,"points":[],"text":"hi"})"},
      {"shapeBegin array form needs the text slot", Rec::Kind, R"(["shapeBegin","screen","pen","#abc",1,false,[]])",
       "ERR: invalid length 6, expected struct variant OpKind::ShapeBegin with 7 elements"},
      {"width beyond f32 becomes infinity, written as null", Rec::Kind,
       R"({"t":"shapeBegin","layer":"screen","tool":"pen","color":"c","width":1e39,"fade":false,"points":[[1e39,0.1]]})",
       R"({"t":"shapeBegin","layer":"screen","tool":"pen","color":"c","width":null,"fade":false,"points":[[null,0.1]],"text":null})"},
      {"a null coordinate is refused", Rec::Kind, R"({"t":"shapeAppend","shape_seq":1,"points":[[null,0.1]]})",
       "ERR: invalid type: null, expected f32"},
      {"a point of three numbers", Rec::Kind, R"({"t":"shapeAppend","shape_seq":1,"points":[[0,0,0]]})",
       "ERR: invalid length 3, expected an array of length 2"},
      {"layer as an object with null", Rec::Kind, R"({"t":"clear","layer":{"board":null},"seen":[[2,1]]})",
       R"({"t":"clear","layer":"board","seen":[[2,1]]})"},
      {"layer as an object with {}", Rec::Kind, R"({"t":"clear","layer":{"screen":{}},"seen":[]})",
       R"({"t":"clear","layer":"screen","seen":[]})"},
      {"unknown layer", Rec::Kind, R"({"t":"clear","layer":"wall","seen":[]})",
       "ERR: unknown variant `wall`, expected `screen` or `board`"},
      {"role names", Rec::Kind, R"({"t":"setRole","actor":4,"role":"viewer"})",
       R"({"t":"setRole","actor":4,"role":"viewer"})"},
      {"unknown role", Rec::Kind, R"({"t":"setRole","actor":4,"role":"admin"})",
       "ERR: unknown variant `admin`, expected one of `presenter`, `viewer`, `viewOnly`"},
      {"setController absent actor", Rec::Kind, R"({"t":"setController"})", R"({"t":"setController","actor":null})"},
      {"setController actor", Rec::Kind, R"({"t":"setController","actor":9})", R"({"t":"setController","actor":9})"},
      {"chat without attachments key", Rec::Kind, R"({"t":"chat","text":"hi"})", "ERR: missing field `attachments`"},
      {"chat text must be a string", Rec::Kind, R"({"t":"chat","text":5,"attachments":[]})",
       "ERR: invalid type: integer `5`, expected a string"},
      {"chat with an attachment", Rec::Kind,
       R"({"t":"chat","text":"a\"\\\n\u0001é","attachments":[{"size":3,"mime":"m","name":"n","blob":"b"}]})",
       R"({"t":"chat","text":"a\"\\\n\u0001é","attachments":[{"blob":"b","name":"n","mime":"m","size":3}]})"},
      {"raiseHand up must be a bool", Rec::Kind, R"({"t":"raiseHand","up":1})",
       "ERR: invalid type: integer `1`, expected a boolean"},
      {"kind that is a number", Rec::Kind, "3",
       "ERR: invalid type: integer `3`, expected internally tagged enum OpKind"},
      // settings
      {"setting v before k", Rec::Setting, R"({"v":true,"k":"viewerInk"})", R"({"k":"viewerInk","v":true})"},
      {"setting without v", Rec::Setting, R"({"k":"viewerInk"})", "ERR: missing field `v`"},
      {"setting in array form", Rec::Setting, R"(["whiteboard",false])", R"({"k":"whiteboard","v":false})"},
      {"setting v not a bool", Rec::Setting, R"({"k":"viewOnly","v":null})",
       "ERR: invalid type: null, expected a boolean"},
      {"setting as a string", Rec::Setting, R"("viewOnly")",
       "ERR: invalid type: string \"viewOnly\", expected adjacently tagged enum Setting"},
      // presence
      {"presence without pos", Rec::Presence, R"({"actor":3,"layer":"screen","laser":false,"tsMs":9})",
       R"({"actor":3,"pos":null,"layer":"screen","laser":false,"tsMs":9})"},
      {"presence in array form", Rec::Presence, R"([3,[0.25,1],"board",true,9])",
       R"({"actor":3,"pos":[0.25,1.0],"layer":"board","laser":true,"tsMs":9})"},
      {"presence ts_ms is not tsMs", Rec::Presence, R"({"actor":3,"layer":"screen","laser":false,"ts_ms":9})",
       "ERR: missing field `tsMs`"},
      {"attachment missing size", Rec::Attachment, R"({"blob":"b","name":"n","mime":"m"})",
       "ERR: missing field `size`"},
  };
  // Goes on after a mismatch and prints the name, so one run shows all the cases that a changed
  // reader or writer affects.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.rec, c.input), c.expected) << c.name;
}

// Pins the exact bytes for values that could be written in several ways, starting from records so
// that no reader has a part in it.
TEST(Records, WriterFixedForms) {
  // Mixes the awkward values: 0.1f must come out as 0.1 and not as the longer decimal of its
  // binary value, whole floats keep a ".0", NaN becomes null, and a missing text is written as
  // null rather than left out. The colour keeps its capitals, since lowering it is not the
  // writer's job.
  Op op{OpId{7, 2}, 3, 1700000000000,
        ShapeBegin{Layer::Board,
                   Tool::Arrow,
                   "#ABC",
                   0.1f,
                   true,
                   {Point{0.0f, 1.0f}, Point{std::numeric_limits<float>::quiet_NaN(), -0.5f}},
                   std::nullopt}};
  std::string out;
  write_op(out, op);
  EXPECT_EQ(out,
            R"({"id":{"actor":7,"seq":2},"lamport":3,"ts_ms":1700000000000,"kind":{"t":"shapeBegin","layer":"board",)"
            R"("tool":"arrow","color":"#ABC","width":0.1,"fade":true,"points":[[0.0,1.0],[null,-0.5]],"text":null}})");

  // The string is reused for the next record, so it is emptied to keep the earlier op out of the
  // comparison.
  out.clear();
  // Infinity is written as null just like NaN, and only for the coordinate concerned; the other
  // number of the point stays.
  write_presence(out, Presence{4, Point{std::numeric_limits<float>::infinity(), 0.5f}, Layer::Screen, true, 12});
  EXPECT_EQ(out, R"({"actor":4,"pos":[null,0.5],"layer":"screen","laser":true,"tsMs":12})");

  out.clear();
  // A list is a plain array without spaces. The setting is nested under its own key with k and v,
  // so its fields do not sit next to the tag t.
  write_ops(out,
            {Op{OpId{1, 1}, 1, 0, Chat{"x", {}}}, Op{OpId{1, 2}, 2, 0, SetSetting{{SettingName::ViewOnly, true}}}});
  EXPECT_EQ(
      out,
      R"([{"id":{"actor":1,"seq":1},"lamport":1,"ts_ms":0,"kind":{"t":"chat","text":"x","attachments":[]}},)"
      R"({"id":{"actor":1,"seq":2},"lamport":2,"ts_ms":0,"kind":{"t":"setSetting","setting":{"k":"viewOnly","v":true}}}])");
  // This text form of an id also appears in the error for conflicting ops, so changing it changes
  // that message.
  EXPECT_EQ(to_string(OpId{5, 3}), "OpId { actor: 5, seq: 3 }");
}

// Compares records instead of text, which catches a field that a writer leaves out or a reader
// fills with a default.
TEST(Records, EveryKindRoundTrips) {
  // Holds one op of each of the 13 kinds, in tag order. Nothing ties the list to the variant, so a
  // new kind has to be added by hand. The floats are finite on purpose: NaN or infinity would be
  // written as null and refused on the way back. Values such as 0.1f have no exact decimal form,
  // so equality also proves that enough digits are written.
  const OpKind kinds[] = {
      Join{"Ann", "#123456"},
      Leave{},
      Chat{"hello", {Attachment{std::string(64, 'a'), "f.txt", "text/plain", 12}}},
      ShapeBegin{Layer::Screen, Tool::Text, "#fff", 3.25f, false, {Point{0.125f, 1.5f}}, std::string("label")},
      ShapeAppend{4, {Point{0.1f, 0.2f}, Point{0.3f, 0.4f}}},
      ShapeEnd{4},
      Undo{4},
      Clear{Layer::Board, {{1, 3}, {9, 4}}},
      SetRole{6, Role::ViewOnly},
      SetController{std::nullopt},
      RaiseHand{true},
      SetSetting{Setting{SettingName::Whiteboard, true}},
      Recording{true},
  };
  for (const auto& kind : kinds) {
    Op op{OpId{3, 9}, 11, 12, kind};
    std::string text;
    write_op(text, op);
    // The parsed JSON is a temporary that is gone after this statement, so the op must hold its
    // own copies of the strings for the comparison below to work.
    auto back = read_op(*tr::base::parse_json(text));
    // The streamed part is evaluated only when the assertion fails, so the error is not touched on
    // success, when there is none.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text;
    EXPECT_EQ(*back, op) << text;
  }
}

}  // namespace
}  // namespace tr::collab
