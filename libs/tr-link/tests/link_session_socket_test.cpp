/*
 * Checks how a session socket is opened, which addresses it offers and how it moves datagrams in
 * batches. The candidate tests feed made-up interface lists to candidate_texts and compare the
 * text and order that come out. The batch tests send through one loopback socket and read through
 * a BatchReceiver on another, with datagrams laid end to end in one buffer and described by their
 * end offsets. Segmentation is a process-wide switch, so the test that changes it saves the old
 * setting and puts it back.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "tr/link/session_socket.hpp"

namespace tr::link {
namespace {

std::uint32_t ip(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

TEST(SessionCandidates, OrderAndFilter) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::vector<std::string> expected;
  };
  // The expected order is 192.168/16, then 10/8, then 172.16/12, then everything else. 172.31 is
  // the last block inside the private range, so 172.32 is still listed but comes after it.
  const Case cases[] = {
      {"private ranges first, the rest after",
       {{ip(10, 0, 0, 5), true}, {ip(100, 64, 0, 9), true}, {ip(192, 168, 1, 7), true}, {ip(172, 20, 0, 1), true}},
       {"192.168.1.7:5000", "10.0.0.5:5000", "172.20.0.1:5000", "100.64.0.9:5000"}},
      {"loopback, unspecified, link-local and down interfaces left out",
       {{ip(127, 0, 0, 1), true},
        {0, true},
        {ip(169, 254, 3, 4), true},
        {ip(10, 1, 1, 1), false},
        {ip(10, 2, 2, 2), true}},
       {"10.2.2.2:5000"}},
      {"the same address on two interfaces listed once",
       {{ip(10, 0, 0, 5), true}, {ip(10, 0, 0, 5), true}},
       {"10.0.0.5:5000"}},
      {"172.32/16 is not private",
       {{ip(172, 32, 0, 1), true}, {ip(172, 31, 0, 1), true}},
       {"172.31.0.1:5000", "172.32.0.1:5000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_texts(c.addresses, 5000), c.expected) << c.name;
}

TEST(SessionCandidates, AtMostEight) {
  std::vector<InterfaceAddress> many;
  for (int i = 1; i <= 9; ++i) many.push_back({ip(10, 0, 0, i), true});
  auto texts = candidate_texts(many, 1);
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts.back(), "10.0.0.8:1");
}

TEST(SessionSocketOpen, BindsAnIpv4PortAndListsItsCandidates) {
  auto s = open_session_socket();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_TRUE(s->socket.valid());
  EXPECT_LE(s->candidates.size(), kMaxSessionCandidates);
  // rfind with position 0 matches only at the start of the text. An empty list passes as well, so
  // a machine without a usable interface does not fail here.
  for (const auto& c : s->candidates) EXPECT_EQ(c.rfind("127.", 0), std::string::npos) << c;
}

// Batched sends and receives, segmented and coalesced or plain, must hand
// over exactly the datagrams given, in order: runs of one size longer than a
// segmented send takes, a shorter one ending a run, sizes that change, an
// empty datagram, and more datagrams than one call moves.
TEST(SessionSocketBatches, EveryDatagramArrivesWholeAndInOrder) {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 70; ++i) sizes.push_back(1200);
  sizes.insert(sizes.end(), {700, 1200, 1200, 60, 60, 0, 1, 1200});
  for (int i = 0; i < 130; ++i) sizes.push_back(i % 3 == 0 ? 1200 : 980);
  base::Bytes buffer;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each datagram starts at i * 7 modulo 256, which differs for all 208 of them, so swapped
    // datagrams of equal size are noticed.
    for (std::size_t k = 0; k < sizes[i]; ++k) buffer.push_back(static_cast<std::uint8_t>(i * 7 + k));
    // Offsets are cumulative: 1200, 2400 and so on. The empty datagram repeats the offset before
    // it.
    ends.push_back(buffer.size());
  }
  struct Case {
    const char* name;
    bool segment;
    bool coalesce;
  };
  const Case cases[] = {
      {"segmented, coalesced", true, true},
      {"segmented, plain receive", true, false},
      {"plain send, coalesced", false, true},
      {"plain", false, false},
  };
  const bool was = udp_segmentation_enabled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = bind_loopback_udp();
    auto b = bind_loopback_udp();
    ASSERT_TRUE(a && b);
    // All 225'501 bytes are sent before the first read, so the receiving socket needs its larger
    // buffer by then or datagrams could be lost.
    size_session_socket_buffers(b->get());
    auto a_addr = socket_local_address(a->get());
    auto b_addr = socket_local_address(b->get());
    ASSERT_TRUE(a_addr && b_addr);
    set_udp_segmentation(c.segment);
    const BatchSent sent = send_batch_to(a->get(), *b_addr, buffer, ends);
    EXPECT_EQ(sent.count, ends.size());
    EXPECT_EQ(sent.error, 0);

    BatchReceiver receiver(b->get(), c.coalesce);
    std::vector<base::Bytes> got;
    // The deadline turns a lost datagram into a wrong count instead of an endless loop, and the 50
    // ms poll lets it be checked regularly.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < ends.size() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{b->get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      receiver.receive([&](std::span<std::uint8_t> d, const SocketAddr& from) {
        EXPECT_EQ(from, *a_addr);
        // The span does not own its bytes, so they are copied for the comparison after the loop.
        got.emplace_back(d.begin(), d.end());
        return true;
      });
    }
    ASSERT_EQ(got.size(), ends.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(got[i], base::Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(from),
                                    buffer.begin() + static_cast<std::ptrdiff_t>(ends[i])))
          << "datagram " << i;
      from = ends[i];
    }
  }
  set_udp_segmentation(was);
}

TEST(SessionSocketBatches, ReceiverStopsWhenAskedTo) {
  auto a = bind_loopback_udp();
  auto b = bind_loopback_udp();
  ASSERT_TRUE(a && b);
  auto b_addr = socket_local_address(b->get());
  ASSERT_TRUE(b_addr);
  const base::Bytes buffer(30, 1);
  const std::vector<std::size_t> ends = {10, 20, 30};
  ASSERT_EQ(send_batch_to(a->get(), *b_addr, buffer, ends).count, 3u);
  BatchReceiver receiver(b->get());
  pollfd p{b->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  int seen = 0;
  // The callback returns true for the first datagram and false for the second. That ends the call
  // with -1, and the third datagram is never handed over.
  EXPECT_EQ(receiver.receive([&](std::span<std::uint8_t>, const SocketAddr&) { return ++seen < 2; }), -1);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tr::link
