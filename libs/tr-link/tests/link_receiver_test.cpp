// The link thread's dispatch, driven one datagram at a time with a fake clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "link_send.hpp"
#include "link_thread.hpp"
#include "link_util.hpp"
#include "tr/link/link_testing.hpp"

namespace tr::link {
namespace {

// Clock values here are in microseconds, so this start is 100 s, and the steps below are offsets
// from it: kT0 + 100'000 is 100 ms later.
constexpr std::uint64_t kT0 = 100'000'000;

// A bound loopback socket standing for one remote address.
struct Endpoint {
  Fd fd;
  SocketAddr addr;
  Endpoint() {
    // The bind leaves the port to the kernel, so the address is only known by asking the socket.
    // That has to happen before the descriptor is moved out of s on the next line but one.
    auto s = test::loopback_session_socket();
    addr = SocketAddr::v4({127, 0, 0, 1}, test::local_port(s));
    fd = std::move(s.socket);
    // A 200 ms receive timeout turns "nothing was sent" into a result. Without it, a test that
    // expects silence would block in recv.
    timeval t{0, 200'000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  // Gives nullopt on a timeout or an error, but an empty vector for a datagram of zero bytes.
  // Anything beyond 2048 bytes would be cut off.
  std::optional<base::Bytes> receive() const {
    base::Bytes b(2048);
    ssize_t n = ::recv(fd.get(), b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Reads until receive() times out, so each call lasts about 200 ms past the last datagram. It
  // also leaves the socket empty for the next check.
  std::vector<base::Bytes> drain() const {
    std::vector<base::Bytes> out;
    while (auto d = receive()) out.push_back(*d);
    return out;
  }
};

class LinkReceiverTest : public ::testing::Test {
 protected:
  // Builds the receiver under test with peer_ as the current path and other_ as its only
  // candidate. The descriptor of own_ is moved away, so a test that calls this again must first
  // assign a new Endpoint to own_. hello_ and stats_ are read here, so changes to them have to
  // come before the call.
  void make(std::uint8_t role, std::uint8_t route, std::optional<SocketAddr> primary_relay = std::nullopt) {
    role_ = role;
    auto keys = loopback_test_keys();
    LinkThreadParams p;
    p.socket = std::make_shared<Fd>(std::move(own_.fd));
    p.path = std::make_shared<CurrentPath>(peer_.addr);
    p.route = std::make_shared<std::atomic<std::uint8_t>>(route);
    p.primary_relay = primary_relay;
    p.candidates = {other_.addr};
    p.role = role;
    p.send_key = keys.send_key(role);
    p.receive_key = keys.receive_key(role);
    p.hello = hello_;
    p.key_confirm = base::Bytes(37, 'C');
    p.stats = stats_;
    p.stop = std::make_shared<std::atomic<bool>>(false);
    // The local handles go away when make returns, which leaves media_, control_ and audio_ as the
    // receiving ends the fixture holds. AGoneConsumerEndsTheThread depends on this when it resets
    // them.
    auto [m, mr] = make_channel<proto::Packet>(4);
    auto [c, cr] = make_channel<proto::Packet>(4);
    auto [a, ar] = make_channel<base::Bytes>(4);
    p.media = m;
    p.control = c;
    p.audio = a;
    media_ = mr;
    control_ = cr;
    audio_ = ar;
    for (std::size_t i = 0; i < 4; ++i) {
      // Each lane gets its own real capacity, since the PRES tests overflow the queue on purpose.
      // lanes_[i] belongs to kPayloadLanes[i], the order the k...LaneIndex constants are used
      // with.
      auto [tx, rx] = make_channel<base::Bytes>(lane_queue_capacity(kPayloadLanes[i]));
      p.lanes[i] = tx;
      lanes_[i] = rx;
    }
    // Taken before p is moved into the receiver. Both pointers share their object with it, so a
    // test can see a move the receiver makes and can make one itself.
    path_ = p.path;
    route_ = p.route;
    receiver_.emplace(std::move(p), kT0);
  }
  // Sealed by the peer for us.
  base::Bytes from_peer(Lane lane, const proto::Packet& packet) {
    // The peer holds the opposite role, and 1 - role_ flips between the two role values, so this
    // picks the key the other side would send with.
    auto keys = loopback_test_keys();
    // try_emplace creates a seal state only on the first use of an epoch. Later packets continue
    // the same state, as they would from one real sender, instead of starting again and looking
    // like replays.
    auto& state = peer_seal_.try_emplace(lane_epoch(lane), keys.send_key(1 - role_), lane_epoch(lane)).first->second;
    return transport::seal_datagram(state, packet);
  }
  // A probe travels as a Nack on the Path lane whose two sequences are the kind and a number.
  // Raising probe_seq_ gives each probe its own packet sequence.
  base::Bytes probe(std::uint32_t kind, std::uint32_t n) {
    proto::Nack list;
    list.sequences = {kind, n};
    return from_peer(Lane::Path, proto::Packet{++probe_seq_, list});
  }

  Endpoint own_, peer_, other_;
  std::uint8_t role_ = 0;
  base::Bytes hello_ = base::Bytes(200, 'H');
  std::shared_ptr<LinkStats> stats_ = std::make_shared<LinkStats>();
  // Optional because it can only be built once make knows the role and route. A second make
  // replaces the receiver in place.
  std::optional<LinkReceiver> receiver_;
  std::shared_ptr<CurrentPath> path_;
  std::shared_ptr<std::atomic<std::uint8_t>> route_;
  ChannelReceiver<proto::Packet> media_, control_;
  ChannelReceiver<base::Bytes> audio_;
  std::array<ChannelReceiver<base::Bytes>, 4> lanes_;
  // Seal states of the simulated peer by lane epoch, filled on demand by from_peer.
  std::map<std::uint32_t, transport::SealState> peer_seal_;
  std::uint32_t probe_seq_ = 0;
};

// The relay is also the current path here, so peer_ plays the relay and other_ a direct address. A
// move shows in three places that must agree: path, route and switch time.
TEST_F(LinkReceiverTest, ProbeRepliesMoveOnlyTheHostOffARelay) {
  struct Case {
    const char* name;
    std::uint8_t role;
    std::uint8_t route;
    bool reply_from_relay;
    bool moves;
  };
  const Case cases[] = {
      {"host on relay moves to the answering address", transport::kRoleHost, kRouteRelay, false, true},
      {"reply from the primary relay changes nothing", transport::kRoleHost, kRouteRelay, true, false},
      {"controller never moves on probe replies", transport::kRoleController, kRouteRelay, false, false},
      {"host already direct stays", transport::kRoleHost, kRouteDirect, false, false},
  };
  for (const auto& c : cases) {
    // make took the previous descriptor, so each case needs a fresh socket. New stats keep one
    // case's switch time from showing up in the next.
    own_ = Endpoint();
    stats_ = std::make_shared<LinkStats>();
    make(c.role, c.route, peer_.addr);
    SocketAddr from = c.reply_from_relay ? peer_.addr : other_.addr;
    ASSERT_TRUE(receiver_->handle_datagram(probe(kProbeReply, 0), from, kT0 + 1'000));
    EXPECT_EQ(path_->get(), c.moves ? other_.addr : peer_.addr) << c.name;
    EXPECT_EQ(route_->load(), c.moves ? kRouteDirect : c.route) << c.name;
    // The reply is handled 1'000 us, or 1 ms, after the start and the expected figure is 2, while
    // 0 stands for no switch.
    EXPECT_EQ(stats_->direct_switch_ms.load(), c.moves ? 2u : 0u) << c.name;
  }
}

TEST_F(LinkReceiverTest, ProbeIsAnsweredToItsSourceWithTheEchoedNumber) {
  make(transport::kRoleController, kRouteDirect);
  // The datagram is passed in directly with other_ named as its source. Only the answer crosses a
  // real socket, so it has to be read from other_ and not from peer_, the current path.
  ASSERT_TRUE(receiver_->handle_datagram(probe(kProbeRequest, 41), other_.addr, kT0));
  auto reply = other_.receive();
  ASSERT_TRUE(reply);
  auto keys = loopback_test_keys();
  // The answer was sealed by the receiver under test, so it opens with the send key of the
  // controller role, not with the peer's key.
  transport::OpenState open(keys.send_key(transport::kRoleController), lane_epoch(Lane::Path));
  auto packet = transport::open_datagram(open, *reply);
  ASSERT_TRUE(packet) << packet.error().message();
  ASSERT_TRUE(packet->get<proto::Nack>());
  EXPECT_EQ(packet->get<proto::Nack>()->sequences, (std::vector<std::uint32_t>{kProbeReply, 41}));
}

TEST_F(LinkReceiverTest, MediaFromANewAddress) {
  struct Case {
    const char* name;
    std::uint8_t role;
    bool forged;
    bool moves;
  };
  const Case cases[] = {
      {"controller follows the host's media", transport::kRoleController, false, true},
      {"host never moves on media", transport::kRoleHost, false, false},
      {"media that fail to open do not move the controller", transport::kRoleController, true, false},
  };
  for (const auto& c : cases) {
    own_ = Endpoint();
    stats_ = std::make_shared<LinkStats>();
    // A seal state keeps the key it was created with. Clearing the map makes from_peer build a new
    // one for this case's role.
    peer_seal_.clear();
    make(c.role, kRouteRelay, peer_.addr);
    auto datagram = from_peer(Lane::Main, proto::Packet{1, proto::KeyframeRequest{}});
    // One changed bit in the sealed bytes is enough for opening to fail. The call still returns
    // true, because a bad datagram must not end the thread.
    if (c.forged) datagram.back() ^= 1;
    ASSERT_TRUE(receiver_->handle_datagram(datagram, other_.addr, kT0));
    EXPECT_EQ(path_->get(), c.moves ? other_.addr : peer_.addr) << c.name;
    EXPECT_EQ(media_.size(), c.forged ? 0u : 1u) << c.name;
    EXPECT_EQ(stats_->open_failures.load(), c.forged ? 1u : 0u) << c.name;
  }
}

TEST_F(LinkReceiverTest, LaneDatagramsReachTheirChannels) {
  make(transport::kRoleHost, kRouteDirect);
  // PRES keeps the newest: the 65th payload pushes out the first.
  for (std::uint32_t i = 0; i <= kPresLaneQueueCapacity; ++i) {
    base::Bytes payload{static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(
        receiver_->handle_datagram(from_peer(Lane::Pres, application_datagram(i + 1, payload)), peer_.addr, kT0));
  }
  EXPECT_EQ(lanes_[kPresLaneIndex].size(), kPresLaneQueueCapacity);
  EXPECT_EQ(lanes_[kPresLaneIndex].try_pop(), base::Bytes{1});

  auto file = from_peer(Lane::File, application_datagram(1, base::Bytes{9, 9}));
  ASSERT_TRUE(receiver_->handle_datagram(file, peer_.addr, kT0));
  EXPECT_EQ(lanes_[kFileLaneIndex].try_pop(), (base::Bytes{9, 9}));
  // The very same sealed bytes again. The replay is only counted, and the call still returns true.
  ASSERT_TRUE(receiver_->handle_datagram(file, peer_.addr, kT0));
  EXPECT_EQ(stats_->replays.load(), 1u) << "a repeated lane datagram counts as a replay";

  // Input packets go to the control channel as packets, with their sequence, rather than to a lane
  // channel as bare payloads.
  ASSERT_TRUE(receiver_->handle_datagram(from_peer(Lane::Input, proto::Packet{5, proto::LtrAck{7}}), peer_.addr, kT0));
  auto input = control_.try_pop();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->sequence, 5u);
  EXPECT_EQ(stats_->datagrams_received.load(), 1u) << "input counts like media, lanes do not";

  // Audio is picked out by its first byte and handed on unopened, so the consumer gets the whole
  // datagram with the marker still in front.
  base::Bytes audio{kAudioDatagramMarker, 1, 2, 3};
  ASSERT_TRUE(receiver_->handle_datagram(audio, peer_.addr, kT0));
  EXPECT_EQ(audio_.try_pop(), audio);
}

// A peer newer than this build may send a kind it does not know (a viewer's
// feedback the host cannot use): it is counted and dropped, and the packets
// after it still arrive; the session goes on.
TEST_F(LinkReceiverTest, AKindThisBuildDoesNotKnowIsDroppedAndTheSessionGoesOn) {
  make(transport::kRoleHost, kRouteDirect);
  // from_peer cannot be used here, because the kind byte has to change between encoding and
  // sealing. Changed after sealing, it would fail as a forgery and never reach the decoder.
  transport::SealState seal(loopback_test_keys().send_key(1 - role_), lane_epoch(Lane::Main));
  auto sealed = [&seal](const proto::Packet& packet, std::optional<std::uint8_t> kind) {
    base::Bytes d = proto::encode_packet_to_vec(packet);
    if (kind) d[proto::kKindOffset] = *kind;
    const std::size_t n = d.size();
    // Sealing happens in place, so room for the tag is added first. The second resize then sets
    // the length that the sealing call returns.
    d.resize(n + transport::kSealTagSize);
    d.resize(transport::seal_encoded_in_place(seal, d.data(), n));
    return d;
  };
  ASSERT_TRUE(receiver_->handle_datagram(sealed({1, proto::LtrAck{3}}, 0x7F), peer_.addr, kT0));
  ASSERT_TRUE(receiver_->handle_datagram(sealed({2, proto::KeyframeRequest{0, 1}}, std::nullopt), peer_.addr, kT0));
  auto next = media_.try_pop();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->get<proto::KeyframeRequest>(), nullptr);
  // The only packet to arrive was the second one, so the unknown kind was not handed on in any
  // form.
  EXPECT_EQ(media_.try_pop(), std::nullopt);
  EXPECT_EQ(stats_->open_failures.load(), 1u);
}

// A received batch is opened where it lies and reaches the lane channels at
// the flush, in order; what fails on the way is counted and leaves the rest
// alone.
TEST_F(LinkReceiverTest, ABatchReachesItsLanesAtTheFlush) {
  make(transport::kRoleHost, kRouteDirect);
  base::Bytes forged = from_peer(Lane::File, application_datagram(2, base::Bytes{2}));
  // Breaks the seal of the second File datagram, while those before and after it must still open.
  forged[20] ^= 1;
  proto::FecParity bad_codec;
  bad_codec.data_count = 1;
  bad_codec.parity_count = 1;
  // This packet encodes and seals normally. The codec value makes it fail only when the receiver
  // decodes it, a different path from the forged one that ends in the same counter.
  bad_codec.codec = 9;
  std::vector<base::Bytes> batch = {
      from_peer(Lane::File, application_datagram(1, base::Bytes{1})),
      forged,
      from_peer(Lane::Devs, application_datagram(1, base::Bytes{7, 7})),
      from_peer(Lane::File, proto::Packet{3, proto::Nack{{1}}}),  // another kind: passed over
      from_peer(Lane::File, proto::Packet{4, bad_codec}),         // undecodable: counted
      from_peer(Lane::File, application_datagram(5, base::Bytes{5, 5, 5})),
  };
  // Opening overwrites the buffers, and the payloads stay in them until the flush, so batch must
  // live and keep its contents until then.
  for (auto& d : batch) ASSERT_TRUE(receiver_->handle_in_place(d, peer_.addr, kT0));
  EXPECT_EQ(lanes_[kFileLaneIndex].size(), 0u) << "nothing is handed on before the flush";
  receiver_->flush();
  EXPECT_EQ(lanes_[kFileLaneIndex].try_pop(), base::Bytes{1});
  EXPECT_EQ(lanes_[kFileLaneIndex].try_pop(), (base::Bytes{5, 5, 5}));
  EXPECT_EQ(lanes_[kFileLaneIndex].try_pop(), std::nullopt);
  EXPECT_EQ(lanes_[kDevsLaneIndex].try_pop(), (base::Bytes{7, 7}));
  EXPECT_EQ(stats_->open_failures.load(), 2u) << "the forged and the undecodable one";
  EXPECT_EQ(stats_->dropped.load(), 0u);

  // A batch larger than PRES holds keeps its newest payloads.
  // Each stays in its buffer until the flush, as in a received batch.
  std::vector<base::Bytes> pres;
  for (std::uint32_t i = 0; i < 2 * kPresLaneQueueCapacity; ++i)
    pres.push_back(from_peer(Lane::Pres, application_datagram(i + 1, base::Bytes{static_cast<std::uint8_t>(i)})));
  for (auto& d : pres) ASSERT_TRUE(receiver_->handle_in_place(d, peer_.addr, kT0));
  receiver_->flush();
  EXPECT_EQ(lanes_[kPresLaneIndex].size(), kPresLaneQueueCapacity);
  // With a capacity of 64, payloads 0 to 127 go in, 64 to 127 stay and 64 are dropped. The oldest
  // one left therefore has the value of the capacity itself.
  EXPECT_EQ(lanes_[kPresLaneIndex].try_pop(), base::Bytes{static_cast<std::uint8_t>(kPresLaneQueueCapacity)});
  EXPECT_EQ(stats_->dropped.load(), kPresLaneQueueCapacity);
}

// The receiver keeps a copy of the current path; a move made elsewhere must
// still decide which address counts as the peer from the next datagram on.
TEST_F(LinkReceiverTest, AudioIsTakenOnlyFromTheCurrentPathWhereverItMoved) {
  make(transport::kRoleHost, kRouteDirect);
  const base::Bytes audio{kAudioDatagramMarker, 9};
  // The steps build on one another: a step without move_to runs on the path the earlier ones left,
  // so their order matters.
  struct Step {
    const char* name;
    std::optional<SocketAddr> move_to;  // set on the shared path first
    const SocketAddr* from;
    bool taken;
  };
  const Step steps[] = {
      {"from the current path", std::nullopt, &peer_.addr, true},
      {"from another address", std::nullopt, &other_.addr, false},
      {"from the new path once it moved", other_.addr, &other_.addr, true},
      {"from the old path after the move", std::nullopt, &peer_.addr, false},
      {"from the old path once it moved back", peer_.addr, &peer_.addr, true},
  };
  for (const auto& s : steps) {
    // The move goes through the shared path object and the receiver is not told. It has to notice
    // the change by itself at the next datagram.
    if (s.move_to) path_->set(*s.move_to);
    ASSERT_TRUE(receiver_->handle_datagram(audio, *s.from, kT0)) << s.name;
    // Popping also empties the queue, so an earlier step's audio cannot be mistaken for this
    // one's.
    EXPECT_EQ(audio_.try_pop().has_value(), s.taken) << s.name;
  }
}

TEST_F(LinkReceiverTest, AGoneConsumerEndsTheThread) {
  make(transport::kRoleHost, kRouteDirect);
  // Dropping the receiving end stands for a consumer that has gone. media_ is still open at this
  // point, so the first false can only come from the control channel.
  control_.reset();
  EXPECT_FALSE(receiver_->handle_datagram(from_peer(Lane::Input, proto::Packet{1, proto::LtrAck{7}}), peer_.addr, kT0));
  media_.reset();
  EXPECT_FALSE(receiver_->handle_datagram(from_peer(Lane::Main, proto::Packet{1, proto::LtrAck{7}}), peer_.addr, kT0));
}

TEST_F(LinkReceiverTest, RepeatedHelloIsAnsweredOnlyWhenWholeAndNotTooOften) {
  // Our hello: magic, role, session id of 0xA0.., identity length 0, and the rest.
  test::LinkPeers peers;
  // Fixed secrets keep both hellos the same in each run, and the two sides use different ones.
  transport::X25519Key secret{};
  secret.fill(3);
  auto ours = transport::build_hello(peers.token, peers.host_key, peers.session_id, peers.controller_key.public_key(),
                                     transport::kRoleHost, secret);
  ASSERT_TRUE(ours);
  secret.fill(4);
  auto theirs = transport::build_hello(peers.token, peers.controller_key, peers.session_id, peers.host_key.public_key(),
                                       transport::kRoleController, secret);
  ASSERT_TRUE(theirs);
  // Must come before make, which copies hello_ into the parameters. The receiver compares what
  // arrives with this hello.
  hello_ = ours->hello();
  make(transport::kRoleHost, kRouteDirect);
  base::Bytes short_hello{'T', 'R', 'K', '1'};
  base::Bytes other_session = theirs->hello();
  // The magic takes bytes 0 to 3 and the role byte 4, so byte 5 is the first of the session id:
  // 0xA0 becomes 0xA1.
  other_session[5] ^= 1;

  struct Step {
    const char* name;
    base::Bytes datagram;
    std::uint64_t at;
    std::size_t answers;
  };
  // Only an answer starts the waiting time. After the one at 3.0 s, a repeat at 3.1 s is too soon
  // and one at 3.25 s is late enough. The 2 counts our hello and the key confirmation as separate
  // datagrams.
  const Step steps[] = {
      {"four bytes of magic get nothing", short_hello, kT0 + 1'000'000, 0},
      {"a hello of another session gets nothing", other_session, kT0 + 2'000'000, 0},
      {"the peer's hello gets hello and confirmation", theirs->hello(), kT0 + 3'000'000, 2},
      {"again 100 ms later gets nothing", theirs->hello(), kT0 + 3'100'000, 0},
      {"again 250 ms later is answered", theirs->hello(), kT0 + 3'250'000, 2},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(receiver_->handle_datagram(s.datagram, peer_.addr, s.at));
    EXPECT_EQ(peer_.drain().size(), s.answers) << s.name;
  }
}

TEST_F(LinkReceiverTest, KeepaliveTimersAndPongs) {
  make(transport::kRoleHost, kRouteRelay, peer_.addr);
  // The first run sends at once, without waiting for an interval to pass.
  receiver_->run_timers(kT0);
  auto sent = peer_.drain();
  ASSERT_EQ(sent.size(), 1u) << "one ping to the current path";
  EXPECT_EQ(parse_ping(sent[0]), kT0);
  EXPECT_EQ(other_.drain().size(), 1u) << "one probe to the direct candidate while relayed";

  receiver_->run_timers(kT0 + 300'000);
  EXPECT_TRUE(other_.drain().empty()) << "next probe 400 ms later";
  receiver_->run_timers(kT0 + 400'000);
  EXPECT_EQ(other_.drain().size(), 1u);

  // The ping left at kT0 and its pong is handled 30'000 us later, which is the round trip. The
  // peer's clock is taken to have been read halfway, at 15'000, so the offset is 5'000'000 -
  // 15'000 = 4'985'000.
  ASSERT_TRUE(receiver_->handle_datagram(encode_pong(kT0, kT0 + 5'000'000), peer_.addr, kT0 + 30'000));
  EXPECT_EQ(stats_->rtt_us.load(), 30'000u);
  EXPECT_EQ(stats_->min_rtt_us.load(), 30'000u);
  EXPECT_EQ(stats_->clock_offset_us.load(), 5'000'000 - 15'000);
  EXPECT_TRUE(stats_->clock_offset_valid.load());

  ASSERT_TRUE(receiver_->handle_datagram(encode_ping(77), peer_.addr, kT0 + 40'000));
  // peer_ was not drained after the timer runs at 300 and 400 ms, so this also relies on neither
  // having sent another ping.
  auto pong = peer_.receive();
  ASSERT_TRUE(pong);
  auto parsed = parse_pong(*pong);
  ASSERT_TRUE(parsed);
  // The send time comes back untouched, whatever its value, and the second figure is the clock
  // passed to handle_datagram.
  EXPECT_EQ(parsed->sent_us, 77u);
  EXPECT_EQ(parsed->replier_us, kT0 + 40'000);
}

}  // namespace
}  // namespace tr::link
