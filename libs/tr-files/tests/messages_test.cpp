/*
 * Pins down the JSON text of the protocol messages: what the writer produces, byte for byte, and
 * what the reader accepts or refuses. One table pairs 28 messages with their canonical text, and a
 * single loop drives each through the tag, the writer, the size calculation and the reader. Two
 * further tables feed the reader alone: tolerated variations with the message they must give, and
 * malformed texts with a piece of the expected error. The remaining tests cover the nesting limit,
 * the debug rendering and cutting text by characters.
 */
#include "tr/files/messages.hpp"

#include <gtest/gtest.h>

namespace tr::files {
namespace {

// 64 characters, the length of a hash in hex. The cases splice it into the expected texts, so the
// message and its text cannot drift apart.
const std::string kH = std::string(64, 'a');

// One message with its exact text. The name is more than a label: the test also compares it with
// the tag that msg_tag returns.
struct RoundTrip {
  const char* name;
  Msg msg;
  std::string text;
};

// The order of the rows matters: row i must hold the alternative with index i in Msg, so a new
// message kind goes in at its variant position. The values are picked for their edges: the largest
// 32-bit and 64-bit unsigned numbers and INT64_MIN must come through digit for digit, which a
// detour through double would spoil, and absent optionals are written as null, except for the
// spec's expect, which is written only when set.
std::vector<RoundTrip> all_28() {
  FileEntry e{"a\x01.txt", "d/a\x01.txt", EntryKind::Symlink, 0, -5};
  return {
      {"hello", Hello{1, "tok"}, R"({"t":"hello","version":1,"token":"tok"})"},
      {"roots", Roots{}, R"({"t":"roots"})"},
      {"list", List{"r", "a/b"}, R"({"t":"list","root":"r","path":"a/b"})"},
      {"tree", Tree{"r", "", 7}, R"({"t":"tree","root":"r","path":"","max_entries":7})"},
      {"stat", Stat{"r", "x"}, R"({"t":"stat","root":"r","path":"x"})"},
      {"mkdir", Mkdir{"r", "x"}, R"({"t":"mkdir","root":"r","path":"x"})"},
      {"rename", Rename{"r", "a", "b"}, R"({"t":"rename","root":"r","from":"a","to":"b"})"},
      {"delete", Delete{"r", "x", false, EntryState{EntryKind::File, 4, -2, "i1"}},
       R"({"t":"delete","root":"r","path":"x","recursive":false,"expect":{"kind":"file","size":4,"mtimeMs":-2,"identity":"i1"}})"},
      {"search", Search{"r", "", "REP", 10}, R"({"t":"search","root":"r","path":"","query":"REP","max_results":10})"},
      {"putBegin",
       PutBegin{PutSpec{"r", "ü/x", 5, -1, 65536, ConflictPolicy::NewerOnly, true,
                        PutExpect{EntryState{EntryKind::File, 3, 7, std::nullopt}}}},
       R"({"t":"putBegin","spec":{"root":"r","path":"ü/x","size":5,"mtimeMs":-1,"chunkSize":65536,"conflict":"newerOnly","delta":true,"expect":{"entry":{"kind":"file","size":3,"mtimeMs":7,"identity":null}}}})"},
      {"putChunk", PutChunk{"u1", 3, kH}, R"({"t":"putChunk","upload_id":"u1","index":3,"hash":")" + kH + "\"}"},
      {"putCommit", PutCommit{"u1", VerifyMode::Full, {kH, kH}},
       R"({"t":"putCommit","upload_id":"u1","verify":"full","hashes":[")" + kH + "\",\"" + kH + "\"]}"},
      {"putAbort", PutAbort{"u1"}, R"({"t":"putAbort","upload_id":"u1"})"},
      {"putFlush", PutFlush{"u1"}, R"({"t":"putFlush","upload_id":"u1"})"},
      {"cdcOffer", CdcOffer{"u1", {64, 256, 1024}, {{0, 10, kH}}},
       R"({"t":"cdcOffer","upload_id":"u1","params":{"min":64,"avg":256,"max":1024},"chunks":[{"offset":0,"length":10,"hash":")" +
           kH + "\"}]}"},
      {"getChunk", GetChunk{"r", "f", 2, 65536, std::nullopt},
       R"({"t":"getChunk","root":"r","path":"f","index":2,"chunk_size":65536,"have":null})"},
      {"helloOk", HelloOk{1, {true, false, true}, {{"id1", "Docs", false}}},
       R"({"t":"helloOk","version":1,"perms":{"read":true,"write":false,"delete":true},"roots":[{"id":"id1","label":"Docs","writable":false}]})"},
      {"rootsOk", RootsOk{{}}, R"({"t":"rootsOk","roots":[]})"},
      {"entries", Entries{{e}, true},
       R"({"t":"entries","entries":[{"name":"a\u0001.txt","path":"d/a\u0001.txt","kind":"symlink","size":0,"mtimeMs":-5,"identity":null}],"truncated":true,"unreadable":null})"},
      {"statOk", StatOk{std::nullopt}, R"({"t":"statOk","entry":null})"},
      {"ok", Ok{}, R"({"t":"ok"})"},
      {"putReady", PutReady{"u1", "a/b", {kH, std::nullopt}, false},
       R"({"t":"putReady","upload_id":"u1","path":"a/b","have":[")" + kH + R"(",null],"skipped":false})"},
      {"cdcHave", CdcHave{{std::nullopt}, 18446744073709551615ull},
       R"({"t":"cdcHave","have":[null],"reused":18446744073709551615})"},
      {"chunkAck", ChunkAck{4294967295u}, R"({"t":"chunkAck","index":4294967295})"},
      {"committed", Committed{"", {1, 5}, ""}, R"({"t":"committed","path":"","bad":[1,5],"root_hash":""})"},
      {"chunkData", ChunkData{0, kH, 9, INT64_MIN, "f1"},
       R"({"t":"chunkData","index":0,"hash":")" + kH +
           R"(","size":9,"mtime_ms":-9223372036854775808,"identity":"f1"})"},
      {"chunkSame", ChunkSame{1, 2, 3}, R"({"t":"chunkSame","index":1,"size":2,"mtime_ms":3,"identity":null})"},
      {"error", Error{ErrorCode::PathEscape, "q\"\\\b\t\n\f\r\x1f"},
       R"({"t":"error","code":"pathEscape","message":"q\"\\\b\t\n\f\r\u001f"})"},
  };
}

TEST(Messages, AllVariantsRoundTripByteExact) {
  auto cases = all_28();
  ASSERT_EQ(cases.size(), 28u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Ties the table to the variant: a reordered or inserted alternative shows up here, even where
    // its text still round-trips.
    EXPECT_EQ(c.msg.index(), i) << c.name;
    EXPECT_EQ(msg_tag(c.msg), c.name);
    EXPECT_EQ(write_msg(c.msg), c.text) << c.name;
    // The size is counted in bytes of the written text, not in characters. The putBegin row shows
    // the difference, since its "ü" takes two bytes in UTF-8, and the error row does so for
    // escapes, where one control byte becomes six characters.
    EXPECT_EQ(msg_json_size(c.msg), c.text.size()) << c.name;
    auto back = read_msg(c.text);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().text;
    EXPECT_EQ(*back, c.msg) << c.name;
  }
}

// The reader is more lenient than the writer: keys may come in any order, unknown keys are skipped
// at the top level and inside nested records, and an optional field may be absent instead of null.
// Hash text is not checked for its shape here, as the chunkData case with the hash "h" shows.
TEST(Messages, ReaderAcceptsPermittedVariations) {
  struct Case {
    const char* name;
    std::string text;
    Msg expected;
  };
  const Case cases[] = {
      {"ok with extra keys", R"({"x":[1,{"y":2}],"t":"ok","z":null})", Ok{}},
      {"getChunk without have", R"({"t":"getChunk","root":"r","path":"f","index":2,"chunk_size":65536})",
       GetChunk{"r", "f", 2, 65536, std::nullopt}},
      {"statOk without entry", R"({"t":"statOk"})", StatOk{}},
      {"delete without expect", R"({"t":"delete","root":"r","path":"x","recursive":true})", Delete{"r", "x", true}},
      {"chunkData without identity", R"({"t":"chunkData","index":0,"hash":"h","size":9,"mtime_ms":1})",
       ChunkData{0, "h", 9, 1, std::nullopt}},
      {"a walk that could not read a folder",
       R"({"t":"entries","entries":[],"truncated":true,"unreadable":["d/locked"]})",
       Entries{{}, true, std::vector<std::string>{"d/locked"}}},
      {"an older peer's listing entry, without identity",
       R"({"t":"entries","entries":[{"name":"a","path":"a","kind":"file","size":1,"mtimeMs":2}],"truncated":false})",
       Entries{{FileEntry{"a", "a", EntryKind::File, 1, 2}}, false}},
      {"an older peer's deletion expectation, without identity",
       R"({"t":"delete","root":"r","path":"x","recursive":false,"expect":{"kind":"file","size":4,"mtimeMs":2}})",
       Delete{"r", "x", false, EntryState{EntryKind::File, 4, 2}}},
      {"tag last, keys shuffled", R"({"token":"k","version":1,"t":"hello"})", Hello{1, "k"}},
      {"unknown keys in nested records",
       R"({"t":"putBegin","spec":{"extra":1,"delta":false,"conflict":"overwrite","chunkSize":65536,"mtimeMs":0,"size":0,"path":"p","root":"r"}})",
       PutBegin{PutSpec{"r", "p", 0, 0, 65536, ConflictPolicy::Overwrite, false}}},
      {"non-ASCII and escapes", R"({"t":"error","code":"io","message":"\u00fc\n日本"})",
       Error{ErrorCode::Io, "ü\n日本"}},
  };
  // Whole messages are compared, so a field that was left out must end up equal to the default of
  // its struct, not merely fail to raise an error.
  for (const auto& c : cases) {
    auto m = read_msg(c.text);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().text;
    EXPECT_EQ(*m, c.expected) << c.name;
  }
  // Reading any permitted order and writing again gives the canonical text.
  EXPECT_EQ(write_msg(*read_msg(R"({"token":"k","version":1,"t":"hello"})")),
            R"({"t":"hello","version":1,"token":"k"})");
}

// Each text breaks one rule, and the needle makes sure it is refused for that reason and not by
// accident for another. Changing the wording of the reader's errors therefore means changing the
// needles too.
TEST(Messages, ReaderRefusesMalformedMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string needle;  // part of the error text naming the class
  };
  // The number cases mark out the classes of error. For the 32-bit index, 4294967296 is a proper
  // integer that is too large, hence "out of range", while -1 and 1.0 count as the wrong type.
  // 18446744073709551616 is one above the largest 64-bit value and is reported as the wrong type
  // as well. Enum values are case-sensitive, and so are tags: "Ok" is unknown although "ok"
  // exists.
  const Case cases[] = {
      {"not an object", "[1]", "not an object"},
      {"missing tag", R"({"version":1})", "missing tag"},
      {"duplicate tag", R"({"t":"ok","t":"ok"})", "duplicate"},
      {"tag not a string", R"({"t":1})", "wrong type"},
      {"unknown tag lists all", R"({"t":"Ok"})", "hello, roots, list"},
      {"missing field", R"({"t":"putReady","upload_id":"u","path":"p","skipped":false})", "missing field `have`"},
      {"spec lacks delta",
       R"({"t":"putBegin","spec":{"root":"r","path":"p","size":0,"mtimeMs":0,"chunkSize":65536,"conflict":"overwrite"}})",
       "missing field `delta`"},
      {"duplicate field", R"({"t":"chunkAck","index":1,"index":2})", "duplicate"},
      {"index -1", R"({"t":"chunkAck","index":-1})", "wrong type"},
      {"index 2^32", R"({"t":"chunkAck","index":4294967296})", "out of range"},
      {"index 1.0", R"({"t":"chunkAck","index":1.0})", "wrong type"},
      {"capitalised enum",
       R"({"t":"putBegin","spec":{"root":"r","path":"p","size":0,"mtimeMs":0,"chunkSize":65536,"conflict":"Overwrite","delta":false}})",
       "unknown value"},
      {"null where none allowed", R"({"t":"list","root":null,"path":""})", "wrong type"},
      {"null hash in putCommit", R"({"t":"putCommit","upload_id":"u","verify":"full","hashes":[null]})", "wrong type"},
      {"bool as int", R"({"t":"delete","root":"r","path":"p","recursive":1})", "wrong type"},
      {"u64 overflow", R"({"t":"cdcHave","have":[],"reused":18446744073709551616})", "wrong type"},
      {"trailing characters", R"({"t":"ok"}x)", "invalid message"},
      {"empty text", "", "invalid message"},
  };
  for (const auto& c : cases) {
    auto m = read_msg(c.text);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().text.find(c.needle), std::string::npos) << c.name << ": " << m.error().text;
  }
}

// The depth is tested inside the value of an unknown key, so the limit also holds for content the
// reader otherwise skips. nested(127) is one object around 126 arrays and is accepted; nested(128)
// has 127 arrays and is refused.
TEST(Messages, NestingLimitIs127Levels) {
  auto nested = [](int depth) {
    // The outer object counts as level one.
    std::string s = R"({"t":"ok","x":)";
    // Starts at 1 because the object already accounts for one level. Both loops must run equally
    // often, or the text would be refused for its brackets and not for its depth.
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(read_msg(nested(127)).ok());
  EXPECT_FALSE(read_msg(nested(128)).ok());
}

// The rendering uses the names of the C++ types and fields, not those of the JSON: mtime_ms here,
// mtimeMs on the wire. Strings are quoted, and optionals appear as None or Some(...).
TEST(Messages, DebugRendering) {
  EXPECT_EQ(msg_debug_fmt(Ok{}), "Ok");
  EXPECT_EQ(msg_debug_fmt(Hello{1, "secret"}), "Hello { version: 1, token: \"secret\" }");
  EXPECT_EQ(msg_debug_fmt(GetChunk{"r", "p", 1, 2, std::string("h")}),
            "GetChunk { root: \"r\", path: \"p\", index: 1, chunk_size: 2, have: Some(\"h\") }");
  EXPECT_EQ(msg_debug_fmt(PutBegin{PutSpec{"r", "p", 1, 2, 3, ConflictPolicy::Skip, false}}),
            "PutBegin { spec: PutSpec { root: \"r\", path: \"p\", size: 1, mtime_ms: 2, chunk_size: 3, conflict: Skip, "
            "delta: false, expect: None } }");
  // Differs from the case above only in the empty PutExpect. No expectation at all (expect: None)
  // and the expectation that no entry exists (Some with entry: None) are two different requests
  // and must stay distinguishable in the output.
  EXPECT_EQ(msg_debug_fmt(PutBegin{PutSpec{"r", "p", 1, 2, 3, ConflictPolicy::Skip, false, PutExpect{}}}),
            "PutBegin { spec: PutSpec { root: \"r\", path: \"p\", size: 1, mtime_ms: 2, chunk_size: 3, conflict: Skip, "
            "delta: false, expect: Some(PutExpect { entry: None }) } }");
  EXPECT_EQ(msg_debug_fmt(StatOk{}), "StatOk { entry: None }");
  EXPECT_EQ(msg_debug_fmt(Error{ErrorCode::BadRequest, "x"}), "Error { code: BadRequest, message: \"x\" }");
}

// The limit counts characters while the size is in bytes: each "漢" takes three bytes in UTF-8, so
// 160 of them give 480 bytes. A text shorter than the limit comes back whole.
TEST(Messages, TakeCharsNeverSplitsACharacter) {
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "漢";
  EXPECT_EQ(take_chars(chinese, 160).size(), 160u * 3);
  EXPECT_EQ(take_chars("abc", 160), "abc");
  EXPECT_EQ(take_chars("aü", 2), "aü");
  // The cut falls after three bytes, not two: "a" is one byte and "ü" is two. Cutting by bytes
  // would leave half of the "ü".
  EXPECT_EQ(take_chars("aüb", 2), "aü");
}

}  // namespace
}  // namespace tr::files
