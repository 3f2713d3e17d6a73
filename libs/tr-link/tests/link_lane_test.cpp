/*
 * Sends payloads through sealed lanes over loopback sockets and opens what arrives, to check size
 * limits, numbering, order and content. The LaneSend tests drive one lane without a link around
 * it: LoneLane holds the sending side and the socket the test reads, and an OpenState with the
 * same key and lane epoch plays the receiver. The LinkPair tests run two whole links against each
 * other, where data arrives in its own time, so they wait with timeouts or poll for a result.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <thread>

#include "link_send.hpp"
#include "work_crew.hpp"
#include "link_util.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/stream/datagram_sink.hpp"

namespace tr::link {
namespace {

using namespace std::chrono_literals;

// A lane whose datagrams go to a loopback socket we read, or nowhere.
struct LoneLane {
  SessionSocket sink = test::loopback_session_socket();
  LaneHandle lane;
  // Without a path the lane can seal but has nowhere to send. With a null crew, sealing is given
  // no helper threads.
  explicit LoneLane(bool with_path, std::shared_ptr<WorkCrew> crew = nullptr) {
    auto keys = loopback_test_keys();
    lane.lane = Lane::File;
    lane.send = std::make_shared<LaneSendState>(keys.host_to_controller, lane_epoch(Lane::File), std::move(crew));
    lane.socket = std::make_shared<Fd>(std::move(test::loopback_session_socket().socket));
    lane.path = std::make_shared<CurrentPath>();
    if (with_path) lane.path->set(SocketAddr::v4({127, 0, 0, 1}, test::local_port(sink)));
    lane.stop = std::make_shared<std::atomic<bool>>(false);
  }
};

TEST(LaneSend, PayloadLimitAndSequenceUse) {
  struct Case {
    const char* name;
    std::size_t size;
    bool with_path;
    std::optional<std::string> error;
    std::uint32_t counter_after;
  };
  // A payload that is too long is turned away before sealing and leaves the counter at 0. Without
  // a path the datagram is already sealed when the send fails, so its number is spent; giving it
  // out again would seal two datagrams under one number.
  const Case cases[] = {
      {"1140 bytes go out", 1140, true, std::nullopt, 1},
      {"1141 bytes are refused before a sequence is used", 1141, true, "raw payload 1141 B exceeds 1140 B", 0},
      {"no path fails after sealing", 10, false, "no addresses to send data to", 1},
  };
  for (const auto& c : cases) {
    LoneLane l(c.with_path);
    auto r = link_send_datagram(l.lane, base::Bytes(c.size, 0x5A));
    EXPECT_EQ(r.ok(), !c.error) << c.name;
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    }
    EXPECT_EQ(l.lane.send->counter, c.counter_after) << c.name;
  }
}

TEST(LaneSend, AFullLaneDatagramIs1200BytesAndDecodes) {
  LoneLane l(true);
  base::Bytes payload(kMaxLanePayload, 0x42);
  ASSERT_TRUE(link_send_datagram(l.lane, payload));
  // Larger than the limit, because recv cuts a datagram to the size of the buffer, and one that
  // was too long could then pass for 1200 bytes.
  base::Bytes got(2048);
  ssize_t n = ::recv(l.sink.socket.get(), got.data(), got.size(), 0);
  ASSERT_EQ(n, 1200);
  got.resize(1200);
  transport::OpenState open(loopback_test_keys().host_to_controller, lane_epoch(Lane::File));
  auto packet = transport::open_datagram(open, got);
  ASSERT_TRUE(packet) << packet.error().message();
  // The payload travels as a FecParity body, its bytes in shard and its length in frame_len. 1140
  // bytes make a datagram of 1200, so wrapping and sealing add 60. The first sequence used is 1,
  // not 0.
  const auto* body = packet->get<proto::FecParity>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->shard, payload);
  EXPECT_EQ(body->frame_len, kMaxLanePayload);
  EXPECT_EQ(body->data_count, 1);
  EXPECT_EQ(packet->sequence, 1u);
}

TEST(LaneSend, SinkCutsAtEndOffsets) {
  LoneLane l(true);
  auto sink = make_lane_sink(clone_link_channels(l.lane));
  base::Bytes buffer{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Each entry ends one piece and starts the next: 3, 3, 10 give bytes 0 to 2, an empty piece and
  // bytes 3 to 9. The empty piece still goes out as a datagram of its own.
  std::vector<std::size_t> ends{3, 3, 10};
  sink->send_datagrams(buffer, ends);
  transport::OpenState open(loopback_test_keys().host_to_controller, lane_epoch(Lane::File));
  std::vector<base::Bytes> pieces;
  for (int i = 0; i < 3; ++i) {
    base::Bytes got(2048);
    ssize_t n = ::recv(l.sink.socket.get(), got.data(), got.size(), 0);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    auto packet = transport::open_datagram(open, got);
    ASSERT_TRUE(packet);
    pieces.push_back(packet->get<proto::FecParity>()->shard);
  }
  EXPECT_EQ(pieces, (std::vector<base::Bytes>{{0, 1, 2}, {}, {3, 4, 5, 6, 7, 8, 9}}));

  auto oversize = sink->send_datagram(base::Bytes(1141));
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().text, "raw payload 1141 B exceeds 1140 B");
}

TEST(LaneSend, BatchesLongerThanOneSocketCallArriveWholeAndInOrder) {
  LoneLane l(true);
  // 150 payloads of distinct sizes, one of them too large for a lane.
  constexpr std::size_t kCount = 150;
  constexpr std::size_t kOversize = 70;
  base::Bytes buffer;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Sizes repeat after 40, so the fill byte i tells payload 1 from payload 41; payloads 0, 40,
    // 80 and 120 are empty. The oversize one sits inside the batch, so others have to get past it.
    const std::size_t size = i == kOversize ? kMaxLanePayload + 1 : i % 40;
    buffer.insert(buffer.end(), size, static_cast<std::uint8_t>(i));
    ends.push_back(buffer.size());
  }
  auto r = link_send_datagrams(l.lane, buffer, ends);
  // The call reports the refused payload although the other 149 were sent, so an error does not
  // mean that nothing left. The numbers close up over it: payload 69 carries sequence 70 and
  // payload 71 carries 71.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "raw payload 1141 B exceeds 1140 B");
  EXPECT_EQ(l.lane.send->counter, kCount - 1) << "the refused payload uses no sequence";

  transport::OpenState open(loopback_test_keys().host_to_controller, lane_epoch(Lane::File));
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i == kOversize) continue;
    base::Bytes got(2048);
    ssize_t n = ::recv(l.sink.socket.get(), got.data(), got.size(), 0);
    ASSERT_GT(n, 0) << i;
    got.resize(static_cast<std::size_t>(n));
    auto packet = transport::open_datagram(open, got);
    ASSERT_TRUE(packet) << i;
    EXPECT_EQ(packet->sequence, ++sequence) << i;
    EXPECT_EQ(packet->get<proto::FecParity>()->shard, base::Bytes(i % 40, static_cast<std::uint8_t>(i))) << i;
  }
}

// Two threads sending batches on one lane whose sealing is shared with
// helpers: the wire carries the lane's sequence numbers in order, every
// datagram opens under one receive state as it arrives (no nonce used twice,
// none out of the order it was numbered in), and each thread's payloads
// arrive in the order it sent them.
TEST(LaneSend, BatchesSealedWithHelpersLeaveInTheOrderTheyWereNumbered) {
  LoneLane l(true, std::make_shared<WorkCrew>(2, "test-seal"));
  // UDP drops what does not fit the receive buffer, and one lost datagram would fail the count of
  // 640 below.
  size_session_socket_buffers(l.sink.socket.get());
  constexpr std::size_t kThreads = 2, kBatches = 10, kPerBatch = 32;
  constexpr std::size_t kTotal = kThreads * kBatches * kPerBatch;
  std::vector<base::Bytes> arrived;
  std::thread reader([&] {
    // The deadline, looked at after each poll of at most 50 ms, turns a lost datagram into a
    // failed count instead of a reader that never returns.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (arrived.size() < kTotal && std::chrono::steady_clock::now() < give_up) {
      pollfd p{l.sink.socket.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      base::Bytes got(2048);
      const ssize_t n = ::recv(l.sink.socket.get(), got.data(), got.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      got.resize(static_cast<std::size_t>(n));
      arrived.push_back(std::move(got));
    }
  });
  auto send_batches = [&l](std::uint8_t thread) {
    for (std::size_t b = 0; b < kBatches; ++b) {
      base::Bytes buffer;
      std::vector<std::size_t> ends;
      for (std::size_t i = 0; i < kPerBatch; ++i) {
        const auto k = static_cast<std::uint16_t>(b * kPerBatch + i);
        // A payload starts with its thread and a 16-bit number, low byte first, since k runs to
        // 319: 300 goes out as 44 and 1. The filler after it is 20 to 69 bytes long.
        buffer.insert(buffer.end(), {thread, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8)});
        buffer.insert(buffer.end(), 20 + k % 50, 0x33);
        ends.push_back(buffer.size());
      }
      ASSERT_TRUE(link_send_datagrams(l.lane, buffer, ends));
      // Let the other thread's batches in between, and the reader keep up.
      std::this_thread::sleep_for(3ms);
    }
  };
  std::thread other([&] { send_batches(1); });
  send_batches(0);
  other.join();
  reader.join();
  ASSERT_EQ(arrived.size(), kTotal);

  transport::OpenState open(loopback_test_keys().host_to_controller, lane_epoch(Lane::File));
  std::array<std::optional<std::uint16_t>, kThreads> last{};
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    auto packet = transport::open_datagram(open, arrived[i]);
    ASSERT_TRUE(packet) << "datagram " << i << ": " << packet.error().message();
    EXPECT_EQ(packet->sequence, i + 1) << "wire order is numbering order";
    const auto& shard = packet->get<proto::FecParity>()->shard;
    ASSERT_GE(shard.size(), 3u);
    ASSERT_LT(shard[0], kThreads);
    const auto k = static_cast<std::uint16_t>(shard[1] | shard[2] << 8);
    // Sequences number the lane as a whole, while this follows each thread apart. The two threads'
    // batches may interleave in any way, but within one thread k must grow by one.
    auto& previous = last[shard[0]];
    EXPECT_TRUE(!previous || *previous + 1 == k) << "thread " << int(shard[0]) << " payload " << k;
    previous = k;
  }
}

TEST(LinkPair, LanesAndChannelsCarryBothWays) {
  auto pair = make_loopback_link_pair();
  ASSERT_TRUE(pair) << pair.error();
  auto& host = *pair->host;
  auto& ctrl = *pair->controller;

  for (Lane lane : kPayloadLanes) {
    ASSERT_TRUE(link_send_datagram(link_lane(host, lane), base::Bytes{1, 2, 3}));
    ASSERT_TRUE(link_send_datagram(link_lane(ctrl, lane), base::Bytes{4, 5}));
    auto idx = *payload_lane_index(lane);
    auto at_ctrl = ctrl.lanes[idx].inbound;
    auto at_host = host.lanes[idx].inbound;
    EXPECT_EQ(at_ctrl.pop_wait(10s), (base::Bytes{1, 2, 3}));
    EXPECT_EQ(at_host.pop_wait(10s), (base::Bytes{4, 5}));
  }
  // What the controller sends on Input comes out of the host's control queue, and what the host
  // sends on Main comes out of the controller's media queue.
  ASSERT_TRUE(link_send_packet(ctrl, Lane::Input, proto::Packet{9, proto::LtrAck{3}}));
  auto control = host.control.pop_wait(10s);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->sequence, 9u);
  ASSERT_TRUE(link_send_packet(host, Lane::Main, proto::Packet{11, proto::KeyframeRequest{}}));
  auto media = ctrl.media.pop_wait(10s);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->kind(), proto::PacketKind::KeyframeRequest);
  EXPECT_GE(host.stats->datagrams_sent.load(), 1u);

  // A datagram sealed for PRES does not open as a main-lane one.
  base::Bytes sealed;
  {
    // The link is live and its seal state is shared, so sealing by hand takes the lane's mutex;
    // the block releases it again before the opening.
    std::lock_guard lock(host.lanes[kPresLaneIndex].send->mutex);
    sealed = transport::seal_datagram(host.lanes[kPresLaneIndex].send->seal, application_datagram(99, {}));
  }
  transport::OpenState main_open(loopback_test_keys().host_to_controller, lane_epoch(Lane::Main));
  auto opened = transport::open_datagram(main_open, sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, transport::TransportError::Kind::WrongEpoch);

  EXPECT_TRUE(test::eventually([&] { return host.stats->clock_offset_valid.load(); }))
      << "keepalives measure the round trip";
}

TEST(LinkPair, ReleasingTheLastHandleFreesThreadsAndSockets) {
  // Both counts are taken before the pair exists and compared after the inner block ends, so that
  // the controller's side, which the test does not drop itself, is gone by then.
  std::size_t threads = test::thread_count();
  std::size_t fds = test::open_fd_count();
  {
    auto pair = make_loopback_link_pair();
    ASSERT_TRUE(pair);
    auto extra = clone_media_link(pair->host);
    EXPECT_GT(test::thread_count(), threads);
    drop_media_link(pair->host);
    EXPECT_FALSE(extra->stop->load()) << "another handle keeps the link";
    // The flag is held apart from the link because it is read after the last handle has been
    // dropped.
    auto stop = extra->stop;
    drop_media_link(extra);
    EXPECT_TRUE(stop->load());
  }
  // Threads end in their own time, so their count is polled. Descriptors are compared after that,
  // since a thread still running could hold a socket open.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
  EXPECT_EQ(test::open_fd_count(), fds);
}

}  // namespace
}  // namespace tr::link
