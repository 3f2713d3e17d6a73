/*
 * Pins down the layout and limits of frames by running write_frame and read_frame over an
 * in-memory stream. A frame is an 8-byte header with the JSON length and then the payload length,
 * followed by the JSON message and the raw payload. The read tests check the message or error, the
 * payload buffer and often how far the stream was consumed. Much rests on the reader's order:
 * header, limits, JSON and payload bytes, and only then parsing.
 */
#include "tr/files/frame.hpp"

#include <gtest/gtest.h>

#include "mem_stream.hpp"

namespace tr::files {
namespace {

using testing::frame_bytes;
using testing::MemStream;

TEST(Frame, WriteIsHeaderJsonPayloadAndFlush) {
  MemStream s;
  tr::base::Bytes payload = {1, 2, 3};
  ASSERT_TRUE(write_frame(s, ChunkAck{7}, payload).ok());
  EXPECT_EQ(s.written(), frame_bytes(R"({"t":"chunkAck","index":7})", "\x01\x02\x03"));
  EXPECT_EQ(s.flushes(), 1);
}

TEST(Frame, ReadsMessageAndPayloadIntoReusedBuffer) {
  MemStream s(frame_bytes(R"({"t":"ok"})", "abc") + frame_bytes(R"({"t":"roots"})"));
  // Ten stale bytes, more than the three that arrive, so leftovers would show if the buffer were
  // not cut to the new payload.
  tr::base::Bytes payload(10, 9);
  auto m = read_frame(s, payload);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<Ok>(*m));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "abc");
  m = read_frame(s, payload);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(payload.empty()) << "a frame without payload empties the buffer";
}

TEST(Frame, LimitsAreInclusiveAndCheckedBeforeReadingOn) {
  struct Case {
    const char* name;
    std::uint32_t j, p;
  };
  // Each case is one byte past a single limit, 4 MiB of JSON or 64 MiB of payload, with the other
  // length in range.
  for (const Case& c : {Case{"json one over", 0x400001, 0}, Case{"payload one over", 10, 0x4000001}}) {
    MemStream s(frame_bytes(R"({"t":"ok"})", "", c.j, c.p) + std::string(100, ' '));
    tr::base::Bytes payload;
    auto m = read_frame(s, payload);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().text, "frame too large") << c.name;
    EXPECT_EQ(m.error().kind, IoKind::InvalidData);
    EXPECT_EQ(s.consumed(), 8u) << c.name << ": nothing beyond the header is read";
  }
  // Exactly at both limits: accepted (trailing blanks pad the JSON).
  std::string json = R"({"t":"ok"})";
  json.resize(0x400000, ' ');
  MemStream s(frame_bytes(json, std::string(0x4000000, 'x')));
  tr::base::Bytes payload;
  auto m = read_frame(s, payload);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(payload.size(), 0x4000000u);
}

TEST(Frame, BeforeTheHelloOnlyAHelloSizedFrameIsTaken) {
  struct Case {
    const char* name;
    std::uint32_t j, p;
    bool taken;
  };
  const Case cases[] = {
      {"JSON at the hello limit", kHelloFrameLimits.json, 0, true},
      {"JSON one over", kHelloFrameLimits.json + 1, 0, false},
      {"any payload", 10, 1, false},
  };
  for (const auto& c : cases) {
    std::string json = R"({"t":"ok"})";
    json.resize(std::max<std::size_t>(json.size(), c.j), ' ');
    // Cases with j = 10 keep the message as it is; longer ones are padded with blanks, so the
    // announced length is the real one and only the limit can cause a refusal.
    MemStream s(frame_bytes(json.substr(0, c.j), std::string(c.p, 'x')));
    tr::base::Bytes payload;
    auto m = read_frame(s, payload, kHelloFrameLimits);
    EXPECT_EQ(m.ok(), c.taken) << c.name;
    if (!c.taken) {
      EXPECT_EQ(m.error().text, "frame too large") << c.name;
      EXPECT_EQ(s.consumed(), 8u) << c.name;
    }
  }
}

TEST(Frame, TheReaderHoldsWhatArrivedNotWhatWasAnnounced) {
  // 64 MiB announced, 100 bytes sent before the stream ends.
  MemStream s(frame_bytes(R"({"t":"ok"})", std::string(100, 'x'), 0, kMaxFramePayload));
  tr::base::Bytes payload;
  auto m = read_frame(s, payload);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind, IoKind::UnexpectedEof);
  EXPECT_LE(payload.capacity(), 64u * 1024);
  // A buffer with room from an earlier frame is reused as it is.
  tr::base::Bytes roomy;
  roomy.reserve(1 << 20);
  // The 1 MiB reserved exceeds the 300,000 bytes to come, so an unchanged address shows that the
  // reader did not reallocate.
  const auto* before = roomy.data();
  MemStream again(frame_bytes(R"({"t":"ok"})", std::string(300'000, 'y')));
  ASSERT_TRUE(read_frame(again, roomy).ok());
  EXPECT_EQ(roomy.size(), 300'000u);
  EXPECT_EQ(roomy.data(), before);
}

TEST(Frame, BadJsonIsInvalidDataAndLeavesStreamAtNextFrame) {
  struct Case {
    const char* name;
    std::string json;
  };
  const Case cases[] = {
      {"empty json", ""},
      {"trailing garbage", "{\"t\":\"ok\"}x"},
      {"unknown tag", "{\"t\":\"nope\"}"},
  };
  for (const auto& c : cases) {
    // The second frame proves the stream is still in step after the error; its trailing whitespace
    // must be accepted, unlike the trailing x above.
    MemStream s(frame_bytes(c.json, "pp") + frame_bytes("{\"t\":\"ok\"}\r\n \t"));
    tr::base::Bytes payload;
    auto m = read_frame(s, payload);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().kind, IoKind::InvalidData) << c.name;
    EXPECT_EQ(payload.size(), 2u) << c.name << ": the payload was read before the JSON was looked at";
    auto next = read_frame(s, payload);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().text;
    EXPECT_TRUE(std::holds_alternative<Ok>(*next));
  }
}

TEST(Frame, EndOfStreamInsideAFrameIsUnexpectedEof) {
  std::string whole = frame_bytes(R"({"t":"ok"})", "abc");
  // Cuts fall before the header, inside it, right after it, four bytes into the JSON and one byte
  // short of the payload's end. Even an empty stream counts as an unexpected end.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{12}, whole.size() - 1}) {
    MemStream s(whole.substr(0, cut));
    tr::base::Bytes payload;
    auto m = read_frame(s, payload);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, IoKind::UnexpectedEof) << cut;
  }
}

TEST(Frame, OversizedMessageIsDetectedBeforeSending) {
  PutCommit big{"0123456789abcdef", VerifyMode::Chunks, {}};
  // Each hash takes 67 bytes of JSON with quotes and comma, so 62,600 take 4,194,199 of the
  // 4,194,304 allowed. The 105 left hold the other fields; one more hash leaves 38, too few.
  big.hashes.assign(62'600, std::string(64, 'a'));
  EXPECT_TRUE(fits_in_frame(big));
  big.hashes.push_back(std::string(64, 'a'));
  EXPECT_FALSE(fits_in_frame(big));
}

}  // namespace
}  // namespace tr::files
