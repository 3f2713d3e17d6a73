/*
 * Checks the JSON text of the collab messages: what decode_wire accepts, the exact error texts it
 * gives, and the one form that encode_wire writes. The table test sends each input through
 * round_trip, so a single expected string covers both the decoded value and its normal form. The
 * other tests cover limits: how deep a message may nest, how large an encoded blob chunk becomes,
 * and how encode_ops_messages divides a run of ops by count and by bytes.
 */
#include "tr/collab/wire.hpp"

#include <gtest/gtest.h>

namespace tr::collab {
namespace {

// Decodes and writes back; a decoding error comes back as "ERR: " + its text.
std::string round_trip(std::string_view bytes) {
  auto w = decode_wire(bytes);
  // An encoded message starts with a brace, so the prefix keeps an error from passing for output.
  if (!w) return "ERR: " + w.error().text;
  return encode_wire(*w);
}

constexpr std::string_view kTags = "one of `hello`, `ops`, `presence`, `blobWant`, `blobChunk`";

TEST(Wire, DecodeTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Keys may come in any order and unknown ones are dropped, but a known key given twice fails.
  // The array form puts the tag first, and its length errors count only what follows the tag: the
  // blobChunk case has four elements and reports 3. Spare bits in the last base64 character are
  // ignored on reading and written back as zero.
  const Case cases[] = {
      {"hello with keys reversed", R"({"vv":[],"w":"hello"})", R"({"w":"hello","vv":[]})"},
      {"hello without vv", R"({"w":"hello"})", "ERR: missing field `vv`"},
      {"hello vv last pair wins", R"({"w":"hello","vv":[[3,1],[3,4]]})", R"({"w":"hello","vv":[[3,4]]})"},
      {"hello vv element of three", R"({"w":"hello","vv":[[3,1,2]]})",
       "ERR: invalid length 3, expected a tuple of size 2"},
      {"hello vv as an object", R"({"w":"hello","vv":{"3":1}})", "ERR: invalid type: map, expected a sequence"},
      {"hello vv fractional", R"({"w":"hello","vv":[[3,1.5]]})",
       "ERR: invalid type: floating point `1.5`, expected u64"},
      {"want with an extra key", R"({"w":"blobWant","id":"x","extra":[1,2]})", R"({"w":"blobWant","id":"x"})"},
      {"want with id twice", R"({"w":"blobWant","id":"x","id":"y"})", "ERR: duplicate field `id`"},
      {"w twice", R"({"w":"blobWant","w":"blobWant","id":"x"})", "ERR: duplicate field `w`"},
      {"w missing", R"({"id":"x"})", "ERR: missing field `w`"},
      {"tag in other letter case", R"({"w":"blobwant","id":"x"})",
       "ERR: unknown variant `blobwant`, expected " + std::string(kTags)},
      {"numeric tag", R"({"w":3,"id":"x"})", "ERR: invalid type: integer `3`, expected variant identifier"},
      {"array form", R"(["blobWant","x"])", R"({"w":"blobWant","id":"x"})"},
      {"array form wrong count", R"(["blobChunk","x",0,4])",
       "ERR: invalid length 3, expected struct variant Wire::BlobChunk with 4 elements"},
      {"array form hello empty", R"(["hello"])",
       "ERR: invalid length 0, expected struct variant Wire::Hello with 1 element"},
      {"not an object", "42", "ERR: invalid type: integer `42`, expected internally tagged enum Wire"},
      {"trailing whitespace", "{\"w\":\"blobWant\",\"id\":\"x\"} \n\r\t", R"({"w":"blobWant","id":"x"})"},
      {"leading whitespace", " \n{\"w\":\"blobWant\",\"id\":\"x\"}", R"({"w":"blobWant","id":"x"})"},
      {"ops empty", R"({"w":"ops","ops":[]})", R"({"w":"ops","ops":[]})"},
      {"ops one bad element fails all", R"({"w":"ops","ops":[[[1,1],1,0,["leave"]],[[1,2],2,0]]})",
       "ERR: invalid length 3, expected struct Op with 4 elements"},
      {"presence", R"({"w":"presence","p":[2,null,"screen",false,5]})",
       R"({"w":"presence","p":{"actor":2,"pos":null,"layer":"screen","laser":false,"tsMs":5}})"},
      {"presence with a null coordinate", R"({"w":"presence","p":[2,[null,0.5],"screen",false,5]})",
       "ERR: invalid type: null, expected f32"},
      {"chunk negative off", R"({"w":"blobChunk","id":"x","off":-1,"total":4,"data":""})",
       "ERR: invalid value: integer `-1`, expected u64"},
      // Base64 of "data"
      {"data one pad", R"({"w":"blobChunk","id":"x","off":0,"total":2,"data":"YWI="})",
       R"({"w":"blobChunk","id":"x","off":0,"total":2,"data":"YWI="})"},
      {"data two pads", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YQ=="})",
       R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YQ=="})"},
      {"data empty", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":""})",
       R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":""})"},
      {"data spare bits set", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YR=="})",
       R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YQ=="})"},
      {"data length not a multiple of 4", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YWJ"})",
       "ERR: bad base64"},
      {"data three pads", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"Y==="})", "ERR: bad base64"},
      {"data padded group then more", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YQ==YWJj"})",
       "ERR: bad base64"},
      {"data url-safe -", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YW-j"})", "ERR: bad base64"},
      {"data url-safe _", R"({"w":"blobChunk","id":"x","off":0,"total":1,"data":"YW_j"})", "ERR: bad base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.name;
  // Only whitespace may follow the message; stray text or a second object fails the whole input.
  EXPECT_FALSE(decode_wire("{\"w\":\"blobWant\",\"id\":\"x\"} x").ok());
  EXPECT_FALSE(decode_wire("{\"w\":\"blobWant\",\"id\":\"x\"}{}").ok());
}

TEST(Wire, NestingLimit) {
  // The message object is level 1; an unknown key may carry nesting up to 127 in all.
  auto nested = [](int levels) {
    std::string s = "{\"w\":\"blobWant\",\"id\":\"x\",\"deep\":";
    // Starts at 1 because the message object is already one level: nested(127) opens 126 arrays.
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + "}";
  };
  EXPECT_TRUE(decode_wire(nested(127)).ok());
  EXPECT_FALSE(decode_wire(nested(128)).ok());
}

TEST(Wire, BlobChunkOfAPieceStaysWellInsideTheLimit) {
  // 196608 is a multiple of 3, so base64 needs no padding: 196608 / 3 * 4 = 262144 characters, a
  // quarter of the message limit.
  BlobChunk c{std::string(64, 'a'), 0, 400000, tr::base::Bytes(196608, 0xab)};
  std::string text = encode_wire(c);
  // The searched text is 8 characters long, so this is where the data begins. The 2 taken off
  // below are the closing quote and brace, which works because data is the last key.
  const auto data_at = text.find("\"data\":\"") + 8;
  EXPECT_EQ(text.size() - data_at - 2, 262144u);
  EXPECT_LT(text.size(), kMaxMessageBytes);
  auto back = decode_wire(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<BlobChunk>(*back), c);
}

TEST(Wire, OpsMessagesByCountAndSize) {
  auto chats = [](std::size_t n, std::size_t chars) {
    std::vector<Op> ops;
    for (u64 i = 1; i <= n; ++i) ops.push_back(Op{OpId{5, i}, i, 0, Chat{std::string(chars, 'x'), {}}});
    return ops;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::size_t> counts;  // ops per message; empty: only the limits are checked
    bool within_limit;
  };
  const Case cases[] = {
      {"small ops by count", chats(300, 1), {256, 44}, true},
      {"no ops, no message", {}, {}, true},
      {"256 full-size chats are cut by size", chats(300, 4000), {}, true},
      {"an op over the limit stands alone", chats(3, kMaxMessageBytes), {1, 1, 1}, false},
  };
  for (const auto& c : cases) {
    // A message is closed at 256 ops or earlier, when another op would take it over the byte
    // limit.
    auto messages = encode_ops_messages(c.ops, 256);
    std::vector<std::size_t> counts;
    std::vector<Op> all;
    for (const auto& m : messages) {
      // Compares for equality, so in the oversized case each message must really exceed the limit:
      // an op that is too large alone is still written, not dropped or split.
      EXPECT_EQ(m.size() <= kMaxMessageBytes, c.within_limit) << c.name;
      // Decoding succeeds for the oversized messages too; the byte limit is enforced by the sync
      // step, not by decode_wire.
      auto w = decode_wire(m);
      ASSERT_TRUE(w.ok()) << c.name;
      auto& ops = std::get<Ops>(*w).ops;
      EXPECT_LE(ops.size(), 256u) << c.name;
      counts.push_back(ops.size());
      all.insert(all.end(), ops.begin(), ops.end());
    }
    // The messages joined in order must give back the input, so no op is lost, repeated or moved.
    EXPECT_EQ(all, c.ops) << c.name;
    if (!c.counts.empty()) {
      EXPECT_EQ(counts, c.counts) << c.name;
    }
  }
  // The chat texts alone are 256 * 4000 = 1024000 bytes, still under 1048576; the JSON around each
  // op takes the message over.
  EXPECT_GT(encode_wire(Ops{chats(256, 4000)}).size(), kMaxMessageBytes);  // one message could not carry them
}

}  // namespace
}  // namespace tr::collab
