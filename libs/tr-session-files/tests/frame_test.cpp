/*
 * Checks the frame format against in-memory streams: the body limit when writing and reading,
 * input that ends early, and the exact bytes of a JSON frame.
 */
#include "tr/session_files/frame.hpp"

#include <gtest/gtest.h>

#include "tr/session_files/testing.hpp"

namespace tr::session_files {
namespace {

using testing::frame_of;
using testing::MemStream;

// The cases sit on both sides of the limit, so an off-by-one comparison in either direction fails.
TEST(SessionFileFrame, BodySizeLimitOnBothSides) {
  struct Case {
    const char* what;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"empty body", 0, true},
      {"exactly 4 MiB", kMaxFrameBody, true},
      {"one byte over", kMaxFrameBody + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::Bytes body(c.size, 'x');
    MemStream out;
    auto w = write_handoff_frame(out, body);
    ASSERT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error().text, kFrameTooLarge);
      EXPECT_TRUE(out.output.empty()) << "nothing may be written";
    } else {
      EXPECT_EQ(out.output.size(), c.size + 4);
    }
    // The reader sees the same limit, and leaves an oversized body unread.
    MemStream in(frame_of(std::string(c.size, 'x')));
    // The input is built by frame_of because write_handoff_frame refuses to produce the oversized
    // case.
    auto r = read_handoff_frame(in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.size);
    } else {
      EXPECT_EQ(r.error().text, kFrameTooLarge);
      EXPECT_EQ(in.pos, 4u);
    }
  }
}

TEST(SessionFileFrame, TruncatedFramesAreUnexpectedEnd) {
  // The input ends before the length, inside it, and inside the body, where five bytes are
  // announced and two arrive.
  const base::Bytes inputs[] = {{}, {0, 0}, {0, 0, 0, 5, '{', '}'}};
  for (const auto& input : inputs) {
    MemStream in(input);
    auto r = read_handoff_frame(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "unexpected end of file");
  }
}

// Key "b" is set before "a" to show that insertion order is kept rather than sorted; the body is
// 15 bytes with no spaces.
TEST(SessionFileFrame, JsonGoesCompactInOneFrame) {
  MemStream out;
  base::Json value = base::Json::object();
  value["b"] = 1;
  value["a"] = "x";
  ASSERT_TRUE(write_json_frame(out, value).ok());
  EXPECT_EQ(out.output, frame_of(R"({"b":1,"a":"x"})"));
}

}  // namespace
}  // namespace tr::session_files
