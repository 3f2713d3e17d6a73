/*
 * Runs WsMessageMeter over hand-built WebSocket frames and checks when it reports a message as too
 * large. header() writes a masked frame header, frame() adds a payload of that length, and join()
 * strings frames into one stream. Each listed stream is fed whole and again byte by byte, so the
 * verdict must not depend on how the bytes are split. A second test pins down the exact byte at
 * which the limit is noticed.
 */
#include "ws_message_meter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tr::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame's header as a page sends it (masked), with `length` announced.
Bytes header(std::uint8_t opcode, bool final, std::uint64_t length) {
  Bytes h{static_cast<std::uint8_t>((final ? 0x80 : 0) | opcode)};
  // The shortest length form that fits is used: 125 goes in the second byte, 30'000 (0x7530)
  // becomes 126 then 0x75 0x30, and 65'536 already needs the eight-byte form.
  if (length < 126) {
    h.push_back(static_cast<std::uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    h.push_back(0x80 | 126);
    h.push_back(static_cast<std::uint8_t>(length >> 8));
    h.push_back(static_cast<std::uint8_t>(length));
  } else {
    h.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  for (std::uint8_t m : {1, 2, 3, 4}) h.push_back(m);
  return h;
}

Bytes frame(std::uint8_t opcode, bool final, std::size_t length) {
  Bytes f = header(opcode, final, length);
  f.resize(f.size() + length, 'x');
  return f;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint64_t kLimit = 64 * 1024;

TEST(WsMessageMeter, CapsEachMessageWithAllItsFrames) {
  struct Case {
    const char* name;
    Bytes stream;
    bool within;
  };
  const Case cases[] = {
      {"one frame at the limit", frame(1, true, kLimit), true},
      {"one frame over it", frame(2, true, kLimit + 1), false},
      {"three fragments at the limit", join({frame(1, false, 30'000), frame(0, false, 30'000), frame(0, true, 5536)}),
       true},
      {"fragments over it", join({frame(1, false, 30'000), frame(0, false, 30'000), frame(0, false, 30'000)}), false},
      {"each message on its own", join({frame(1, true, 60'000), frame(2, true, 60'000), frame(1, true, 60'000)}), true},
      {"control frames between fragments do not count",
       join({frame(1, false, 60'000), frame(9, true, 125), frame(10, true, 125), frame(8, true, 2),
             frame(0, true, 5536)}),
       true},
      {"a 64-bit length", header(2, true, std::uint64_t{1} << 63), false},
      {"lengths that would wrap the sum", join({header(2, false, UINT64_MAX)}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsMessageMeter whole(kLimit);
    EXPECT_EQ(whole.feed(c.stream), c.within);
    EXPECT_EQ(whole.over(), !c.within);
    // The same stream a byte at a time.
    WsMessageMeter bytewise(kLimit);
    bool ok = true;
    // Keeping just the last result is enough because the meter never goes back under the limit, so
    // a refusal midway still shows at the end.
    for (std::uint8_t b : c.stream) ok = bytewise.feed({&b, 1});
    EXPECT_EQ(ok, c.within);
  }
}

TEST(WsMessageMeter, KnowsAMessageIsTooLargeFromTheHeaderThatCrossesTheLimit) {
  WsMessageMeter meter(kLimit);
  ASSERT_TRUE(meter.feed(frame(1, false, 60'000)));
  // Eight bytes: two fixed, two of length and four of mask. The first seven pass; the eighth
  // completes the header, and 60'000 + 10'000 exceeds 65'536.
  const Bytes crossing = header(0, false, 10'000);
  ASSERT_TRUE(meter.feed({crossing.data(), crossing.size() - 1}));
  EXPECT_FALSE(meter.feed({crossing.data() + crossing.size() - 1, 1})) << "before any of its payload";
  const std::uint8_t more = 'x';
  EXPECT_FALSE(meter.feed({&more, 1})) << "and stays over";
}

}  // namespace
}  // namespace tr::app
