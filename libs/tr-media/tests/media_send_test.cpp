/*
 * Sends small packets through the control and media lanes and checks what comes out at the far
 * end. The mesh tests use a rig that keeps the receiving ends of both queues, so a test can fill,
 * close or drain them itself, while the direct test uses a loopback pair and waits for real
 * delivery. Results cover success, counted drops and the error texts.
 */
#include "tr/media/media_send.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "tr/link/link_testing.hpp"
#include "tr/transport/seal.hpp"

namespace tr::media {
namespace {

transport::SymmetricKey key() {
  transport::SymmetricKey k{};
  k.fill(7);
  return k;
}

// Holding the receivers keeps the queues open; resetting them is how a test plays an ended mesh
// thread. The input lane has its own sealing state because control packets are sealed before they
// are queued.
struct MeshRig {
  link::LinkHandle link = std::make_shared<link::MediaLink>();
  link::ChannelReceiver<base::Bytes> outbound;
  link::ChannelReceiver<proto::Packet> frames;

  explicit MeshRig(std::size_t capacity) {
    auto [out_tx, out_rx] = link::make_channel<base::Bytes>(capacity);
    auto [fr_tx, fr_rx] = link::make_channel<proto::Packet>(capacity);
    outbound = out_rx;
    frames = fr_rx;
    link->mesh = std::make_shared<link::MeshPart>();
    link->mesh->outbound = out_tx;
    link->mesh->frames = fr_tx;
    link->input_send = std::make_shared<link::LaneSendState>(key(), link::lane_epoch(link::Lane::Input));
  }
};

proto::Packet status_packet() { return proto::Packet{1, proto::Nack{{1, 2, 3, 4}}}; }

TEST(MediaSendTest, MeshQueueOutcomes) {
  struct Case {
    std::string name;
    std::size_t capacity;
    bool close_queue;
    bool ok;
    std::uint64_t dropped;
  };
  // A capacity of zero makes the first send find the queue full. Each case sends once per lane, so
  // one drop per send appears as 2 in the link's counter.
  const std::vector<Case> cases = {
      {"room in the queue", 4, false, true, 0},
      {"a full queue succeeds and counts a drop", 0, false, true, 1},
      {"an ended mesh thread fails", 4, true, false, 0},
  };
  for (const auto& c : cases) {
    MeshRig rig(c.capacity);
    if (c.close_queue) {
      rig.outbound.reset();
      rig.frames.reset();
    }
    auto control = send_control_packet(*rig.link, status_packet());
    auto media = send_media_lane(*rig.link, status_packet());
    EXPECT_EQ(control.ok(), c.ok) << c.name;
    EXPECT_EQ(media.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(control.error(), "The mesh link has stopped.") << c.name;
      EXPECT_EQ(media.error(), "The mesh link has stopped.") << c.name;
    }
    EXPECT_EQ(rig.link->stats->dropped.load(), 2 * c.dropped) << c.name;
  }
}

TEST(MediaSendTest, ConcurrentControlSendsGetDistinctLaneSequences) {
  MeshRig rig(4096);
  constexpr int kPerThread = 200;
  // Each sender numbers its own packets, as the status lists and input do.
  auto sender = [&](std::uint32_t first) {
    for (std::uint32_t i = 0; i < kPerThread; ++i) {
      proto::Packet p = status_packet();
      p.sequence = first + i;
      ASSERT_TRUE(send_control_packet(*rig.link, p).ok());
    }
  };
  // The caller's numbers run from 1 to 200 and from 1,000 to 1,199. Both threads share one sealing
  // state, which is what the test puts under strain.
  std::thread a(sender, 1), b(sender, 1'000);
  a.join();
  b.join();
  // Opening needs the key and lane epoch the rig sealed with. The queue holds 4096, well above the
  // 400 datagrams, so none is dropped and the count must match exactly.
  transport::OpenState open(key(), link::lane_epoch(link::Lane::Input));
  int opened = 0;
  while (auto d = rig.outbound.try_pop()) {
    // Every datagram opens: none was sealed from a torn lane state.
    ASSERT_TRUE(transport::open_datagram(open, *d).ok());
    ++opened;
  }
  EXPECT_EQ(opened, 2 * kPerThread);
}

TEST(MediaSendTest, DirectLinkCarriesBothLanes) {
  auto pair = link::make_loopback_link_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  ASSERT_TRUE(send_control_packet(*pair->host, status_packet()).ok());
  proto::VideoFragment fragment;
  fragment.count = 1;
  fragment.payload = {1, 2, 3};
  ASSERT_TRUE(send_media_lane(*pair->host, proto::Packet{5, fragment}).ok());

  // Delivery happens in the background, so the test waits up to five seconds; a lost packet then
  // fails the test instead of hanging it.
  auto control = pair->controller->control.pop_wait(std::chrono::seconds(5));
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(*control, status_packet());
  auto media = pair->controller->media.pop_wait(std::chrono::seconds(5));
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->sequence, 5u);
  EXPECT_EQ(media->get<proto::VideoFragment>()->payload, fragment.payload);
}

TEST(MediaSendTest, PreSealedLanesRefusePackets) {
  // A bare link, with none of the parts the rig adds, is enough to get the refusal.
  link::MediaLink link;
  auto sent = send_media_packet(link, status_packet());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "this lane carries pre-sealed datagrams");
}

}  // namespace
}  // namespace tr::media
