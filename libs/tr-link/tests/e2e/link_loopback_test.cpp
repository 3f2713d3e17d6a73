// Link establishment and running links over loopback UDP, with the relay
// stand-in and the impairment proxy in the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "link_util.hpp"
#include "tr/base/base64.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"
#include "tr/link/asking.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/link/refusal.hpp"
#include "tr/link/stream_pump.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::link {
namespace {

using namespace std::chrono_literals;
using testsupport::ImpairProxy;
using testsupport::UdpRelay;

SocketAddr loopback(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class LinkLoopback : public ::testing::Test {
 protected:
  void SetUp() override { baseline(); }
  // Counts what is running now, fixtures included.
  void baseline() {
    threads_ = test::thread_count();
    fds_ = test::open_fd_count();
  }
  void expect_everything_released() {
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads_; })) << "threads left running";
    EXPECT_TRUE(test::eventually([&] { return test::open_fd_count() == fds_; })) << "sockets left open";
  }
  test::LinkPeers peers;
  std::size_t threads_ = 0;
  std::size_t fds_ = 0;
};

TEST_F(LinkLoopback, DirectLinkIsEstablishedAndCarriesData) {
  {
    auto hs = test::loopback_session_socket();
    auto cs = test::loopback_session_socket();
    auto host = peers.params(transport::kRoleHost);
    auto ctrl = peers.params(transport::kRoleController);
    host.candidates = {loopback(test::local_port(cs))};
    ctrl.candidates = {loopback(test::local_port(hs))};
    test::StateLog host_log, ctrl_log;
    auto pair = test::establish_both(std::move(hs), host, &host_log, std::move(cs), ctrl, &ctrl_log);
    ASSERT_TRUE(pair.host) << pair.host.error();
    ASSERT_TRUE(pair.controller) << pair.controller.error();

    auto states = ctrl_log.texts();
    ASSERT_GE(states.size(), 3u);
    EXPECT_TRUE(starts_with(states.front(), "Candidates([\"127.0.0.1:"));
    EXPECT_TRUE(starts_with(states[1], "Handshaking(127.0.0.1:"));
    EXPECT_TRUE(starts_with(states.back(), "Established(Direct, 127.0.0.1:"));
    EXPECT_EQ((*pair.host)->route->load(), kRouteDirect);

    ASSERT_TRUE(link_send_datagram(link_lane(**pair.host, Lane::Coll), base::Bytes{7}));
    EXPECT_EQ((*pair.controller)->lanes[kCollLaneIndex].inbound.pop_wait(10s), base::Bytes{7});
  }
  expect_everything_released();
}

TEST_F(LinkLoopback, RelayOnlyModeGoesThroughTheRelay) {
  UdpRelay relay;
  baseline();
  {
    auto host = peers.params(transport::kRoleHost);
    auto ctrl = peers.params(transport::kRoleController);
    for (auto* p : {&host, &ctrl}) {
      p->mode = LinkMode::Relay;
      p->primary_relay = loopback(relay.port());
      p->candidates = {loopback(9)};  // never tried in relay-only mode
    }
    test::StateLog ctrl_log;
    auto pair = test::establish_both(test::loopback_session_socket(), host, nullptr, test::loopback_session_socket(),
                                     ctrl, &ctrl_log);
    ASSERT_TRUE(pair.host) << pair.host.error();
    ASSERT_TRUE(pair.controller) << pair.controller.error();
    auto states = ctrl_log.texts();
    EXPECT_EQ(states.front(), "RelayFallback(\"" + relay.address() + "\")") << "no Candidates state";
    EXPECT_EQ(states.back(), "Established(Relay, " + relay.address() + ")");
    EXPECT_EQ((*pair.controller)->route->load(), kRouteRelay);
    EXPECT_EQ(relay.bindings(), 2u);

    ASSERT_TRUE(link_send_packet(**pair.controller, Lane::Input, proto::Packet{1, proto::LtrAck{1}}));
    EXPECT_TRUE((*pair.host)->control.pop_wait(10s));
  }
  expect_everything_released();
}

TEST_F(LinkLoopback, ProberMovesARelayedLinkToTheDirectPathWhenItOpens) {
  UdpRelay relay;
  auto hs = test::loopback_session_socket();
  auto cs = test::loopback_session_socket();
  // The host's only way to the controller's own socket is a proxy that at
  // first drops everything.
  ImpairProxy direct(testsupport::make_addr("127.0.0.1", test::local_port(cs)), {.drop_percent = 100});
  auto host = peers.params(transport::kRoleHost);
  auto ctrl = peers.params(transport::kRoleController);
  host.candidates = {loopback(direct.port())};
  for (auto* p : {&host, &ctrl}) p->primary_relay = loopback(relay.port());
  auto pair = test::establish_both(std::move(hs), host, nullptr, std::move(cs), ctrl, nullptr);
  ASSERT_TRUE(pair.host) << pair.host.error();
  ASSERT_TRUE(pair.controller) << pair.controller.error();
  auto& h = **pair.host;
  auto& c = **pair.controller;
  EXPECT_EQ(h.route->load(), kRouteRelay);

  direct.set_impairment({});
  ASSERT_TRUE(test::eventually([&] { return h.route->load() == kRouteDirect; })) << "host validated the direct path";
  EXPECT_EQ(h.path->get(), loopback(direct.port()));
  EXPECT_GT(h.stats->direct_switch_ms.load(), 0u);

  // The controller follows the host's media.
  ASSERT_TRUE(test::eventually([&] {
    (void)link_send_packet(h, Lane::Main, proto::Packet{1, proto::KeyframeRequest{}});
    return c.path->get() == loopback(direct.port());
  }));
  std::uint64_t relayed = relay.forwarded();
  ASSERT_TRUE(link_send_datagram(link_lane(c, Lane::File), base::Bytes{1}));
  EXPECT_EQ(h.lanes[kFileLaneIndex].inbound.pop_wait(10s), base::Bytes{1});
  EXPECT_EQ(c.route->load(), kRouteDirect);
  EXPECT_LE(relay.forwarded(), relayed + 4) << "data no longer goes through the relay (a late ping may)";
}

TEST_F(LinkLoopback, SignedRefusalEndsTheViewersWait) {
  auto cs = test::loopback_session_socket();
  std::uint16_t viewer_port = test::local_port(cs);
  auto ctrl = peers.params(transport::kRoleController);
  ctrl.mode = LinkMode::Direct;
  ctrl.candidates = {loopback(1)};
  std::atomic<bool> done{false};
  std::thread host([&] {
    auto s = test::loopback_session_socket();
    SessionIdBytes other = peers.session_id;
    other[0] ^= 1;
    auto forged = encode_session_deny(peers.host_key, other, "blocked");
    auto deny = encode_session_deny(peers.host_key, peers.session_id, "declined");
    while (!done) {
      (void)send_to(s.socket.get(), loopback(viewer_port), forged);
      std::this_thread::sleep_for(50ms);
      (void)send_to(s.socket.get(), loopback(viewer_port), deny);
      std::this_thread::sleep_for(50ms);
    }
  });
  test::StateLog log;
  auto r = establish_link(std::move(cs), ctrl, log.observer());
  done = true;
  host.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The person at the other computer declined the connection.");
  EXPECT_EQ(log.texts().back(), "Failed(\"The person at the other computer declined the connection.\")");
}

// The host's person takes longer than the viewer's usual limit: while the
// host says it is asking, the viewer waits, and the answer still reaches it.
// A signal for another session, or signed by another key, extends nothing.
TEST_F(LinkLoopback, AskingSignalKeepsTheViewerWaitingForTheAnswer) {
  struct Case {
    const char* name;
    bool genuine;
    std::string expected;
    bool waited;
  };
  const Case cases[] = {
      {"genuine signal", true, "The person at the other computer declined the connection.", true},
      {"forged signal", false, std::string(kPeerStoppedAnsweringText), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = test::loopback_session_socket();
    std::uint16_t viewer_port = test::local_port(cs);
    auto ctrl = peers.params(transport::kRoleController);
    ctrl.mode = LinkMode::Direct;
    ctrl.candidates = {loopback(1)};
    ctrl.overall_timeout_us = 600'000;
    std::atomic<bool> done{false};
    std::thread host([&] {
      auto s = test::loopback_session_socket();
      SessionIdBytes other = peers.session_id;
      other[0] ^= 1;
      const auto stranger = rdv_client::DeviceKey::from_seed({99});
      auto deny = encode_session_deny(peers.host_key, peers.session_id, "declined");
      const auto begin = std::chrono::steady_clock::now();
      for (std::uint32_t sequence = 1; !done; ++sequence) {
        const bool answered = std::chrono::steady_clock::now() - begin > 1500ms;
        auto asking = c.genuine ? encode_session_asking(peers.host_key, peers.session_id, sequence, 2)
                                : encode_session_asking(stranger, peers.session_id, sequence, 30);
        const auto elsewhere = encode_session_asking(peers.host_key, other, sequence, 30);
        (void)send_to(s.socket.get(), loopback(viewer_port), elsewhere);
        (void)send_to(s.socket.get(), loopback(viewer_port), answered ? deny : asking);
        std::this_thread::sleep_for(100ms);
      }
    });
    test::StateLog log;
    const auto begin = std::chrono::steady_clock::now();
    auto r = establish_link(std::move(cs), ctrl, log.observer());
    const auto took = std::chrono::steady_clock::now() - begin;
    done = true;
    host.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    const auto texts = log.texts();
    const bool waited = std::find(texts.begin(), texts.end(), "AwaitingAnswer(2)") != texts.end();
    EXPECT_EQ(waited, c.waited);
    if (c.waited)
      EXPECT_GE(took, 1400ms) << "the viewer gave up before the answer";
    else
      EXPECT_LT(took, 1400ms);
  }
}

// A host, or whoever captured one of its signals, cannot keep a viewer
// waiting: a signal sent again changes nothing, a host that keeps asking is
// given up at the cap, a signal from another device is ignored, and the
// viewer's own Cancel ends the wait at once. The "host" here asks for ever
// (until the case ends, at most 8 s).
TEST_F(LinkLoopback, AHostCannotHoldTheViewer) {
  enum class Sends { SameSignalAgain, FreshSignals, StrangersSignals };
  struct Case {
    const char* name;
    Sends sends;
    std::optional<std::chrono::milliseconds> cancel_after;
    std::string expected;
    bool awaited;
    std::chrono::milliseconds at_most;
  };
  const std::string no_answer = "The person at the other computer did not answer in time.";
  const Case cases[] = {
      // One second asked for, plus the 0.3 s grace.
      {"a replayed signal", Sends::SameSignalAgain, std::nullopt, no_answer, true, 2500ms},
      // 65535 s asked for in every signal; the cap is 1 s, plus the grace.
      {"a host that keeps asking", Sends::FreshSignals, std::nullopt, no_answer, true, 2500ms},
      {"another device's signals", Sends::StrangersSignals, std::nullopt, std::string(kPeerStoppedAnsweringText), false,
       1000ms},
      {"cancelled while the host asks", Sends::FreshSignals, 300ms, std::string(kLinkCancelledText), true, 800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cs = test::loopback_session_socket();
    const std::uint16_t viewer_port = test::local_port(cs);
    auto ctrl = peers.params(transport::kRoleController);
    ctrl.mode = LinkMode::Direct;
    ctrl.candidates = {loopback(1)};
    ctrl.overall_timeout_us = 200'000;
    ctrl.answer_wait_cap_us = 1'000'000;
    ctrl.asking_grace_us = 300'000;
    auto keep_going = std::make_shared<std::atomic<bool>>(true);
    ctrl.keep_going = keep_going;
    std::atomic<bool> done{false};
    std::thread host([&] {
      auto s = test::loopback_session_socket();
      const auto stranger = rdv_client::DeviceKey::from_seed({99});
      const auto captured = encode_session_asking(peers.host_key, peers.session_id, 1, 1);
      const auto begin = std::chrono::steady_clock::now();
      for (std::uint32_t sequence = 1; !done && std::chrono::steady_clock::now() - begin < 8s; ++sequence) {
        base::Bytes d;
        switch (c.sends) {
          case Sends::SameSignalAgain: d = captured; break;
          case Sends::FreshSignals: d = encode_session_asking(peers.host_key, peers.session_id, sequence, 65535); break;
          case Sends::StrangersSignals: d = encode_session_asking(stranger, peers.session_id, sequence, 65535); break;
        }
        (void)send_to(s.socket.get(), loopback(viewer_port), d);
        if (c.cancel_after && std::chrono::steady_clock::now() - begin >= *c.cancel_after) keep_going->store(false);
        std::this_thread::sleep_for(50ms);
      }
    });
    test::StateLog log;
    const auto begin = std::chrono::steady_clock::now();
    auto r = establish_link(std::move(cs), ctrl, log.observer());
    const auto took = std::chrono::steady_clock::now() - begin;
    done = true;
    host.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_LE(took, c.at_most);
    const auto texts = log.texts();
    const bool awaited = std::any_of(texts.begin(), texts.end(),
                                     [](const std::string& t) { return t.rfind("AwaitingAnswer(", 0) == 0; });
    EXPECT_EQ(awaited, c.awaited);
  }
}

// A peer that sends nothing is named as one that stopped answering; a path
// is blamed (firewall or NAT) only when the peer's hello came and the link
// still did not form: our answers did not reach it.
TEST_F(LinkLoopback, EstablishmentFailures) {
  UdpRelay relay;
  baseline();
  const std::string stopped(kPeerStoppedAnsweringText);
  const std::string blocked = "Could not reach the other device directly (firewall or NAT) and no relay is available.";
  struct Case {
    const char* name;
    LinkMode mode;
    bool with_relay;
    bool peer_hello_only;  // the peer's hellos reach us, ours never reach it
    std::string expected;
  };
  const Case cases[] = {
      {"relay-only mode without a relay", LinkMode::Relay, false, false,
       "Relay-only mode, but the rendezvous server advertised no relay."},
      {"nobody answers directly and no relay", LinkMode::Auto, false, false, stopped},
      {"direct mode never uses the relay", LinkMode::Direct, true, false, stopped},
      {"the peer is heard but never hears us", LinkMode::Direct, false, true, blocked},
      {"nobody answers through the relay", LinkMode::Auto, true, false,
       "No answer from the other device through the relay. It may have gone offline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = peers.params(transport::kRoleController);
    p.mode = c.mode;
    p.candidates = {loopback(1)};
    if (c.with_relay) p.primary_relay = loopback(relay.port());
    p.overall_timeout_us = 1'000'000;
    auto socket = test::loopback_session_socket();
    const std::uint16_t viewer_port = test::local_port(socket);
    std::atomic<bool> done{false};
    std::thread peer;
    if (c.peer_hello_only)
      peer = std::thread([&] {
        auto s = test::loopback_session_socket();
        transport::X25519Key secret{};
        base::random_bytes(secret);
        auto hello = transport::build_hello(peers.token, peers.host_key, peers.session_id,
                                            peers.controller_key.public_key(), transport::kRoleHost, secret);
        if (!hello) return;
        while (!done) {
          (void)send_to(s.socket.get(), loopback(viewer_port), hello->hello());
          std::this_thread::sleep_for(100ms);
        }
      });
    auto r = establish_link(std::move(socket), p, nullptr);
    done = true;
    if (peer.joinable()) peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  expect_everything_released();
}

// An offer names the addresses the host sends its hellos to: however many it
// names, and however often one of them, the host sends a few datagrams to a
// few of them while it waits for a viewer that never answers.
TEST_F(LinkLoopback, AnOfferThatNamesOthersBringsThemAFewHellos) {
  struct Case {
    const char* name;
    std::size_t listeners;       // sockets standing for the addresses named
    std::size_t copies;          // how often the offer names each
    std::size_t most_datagrams;  // all listeners together
  };
  const Case cases[] = {
      {"300 addresses", 300, 1, 8 * 6},
      {"3,000 copies of one address", 1, 3000, 6},
  };
  for (const auto& c : cases) {
    std::vector<SessionSocket> listeners;
    rdv_client::SessionOffer offer;
    offer.session_id = base::to_hex(peers.session_id);
    offer.token = base::base64_encode(peers.token);
    offer.peer.pubkey = base::to_hex(peers.controller_key.public_key());
    for (std::size_t i = 0; i < c.listeners; ++i) {
      listeners.push_back(test::loopback_session_socket());
      const std::string text = "198.51.100.7:" + std::to_string(test::local_port(listeners.back()));
      offer.peer.candidates.insert(offer.peer.candidates.end(), c.copies, text);
    }
    LinkEnv env;
    env.loopback = true;  // every address named is reached on this machine
    env.mesh = "off";
    auto params = prepare_link(
        peers.host_key, transport::kRoleHost, offer, [] { return 1u; }, env);
    ASSERT_TRUE(params) << c.name << ": " << params.error();
    params->silence_limit_us = 3'000'000;
    auto r = establish_link(test::loopback_session_socket(), *params, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kPeerSilentText) << c.name;
    std::size_t datagrams = 0;
    std::size_t reached = 0;
    for (auto& l : listeners) {
      std::size_t here = 0;
      std::array<std::uint8_t, 2048> buf{};
      while (::recv(l.socket.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++here;
      datagrams += here;
      reached += here > 0 ? 1 : 0;
    }
    EXPECT_LE(reached, kMaxPeerCandidates) << c.name;
    EXPECT_GE(datagrams, 1u) << c.name << ": the host still knocks";
    EXPECT_LE(datagrams, c.most_datagrams) << c.name;
  }
}

TEST_F(LinkLoopback, KeepalivesStopWhenThePeerIsGone) {
  auto pair = make_loopback_link_pair();
  ASSERT_TRUE(pair) << pair.error();
  auto stats = pair->controller->stats;
  ASSERT_TRUE(test::eventually([&] { return stats->last_pong_us.load() != 0; }));
  std::uint64_t first = stats->last_pong_us.load();
  ASSERT_TRUE(test::eventually([&] { return stats->last_pong_us.load() > first; })) << "answers keep coming";

  drop_media_link(pair->host);
  std::this_thread::sleep_for(1500ms);  // past any pong already in flight
  std::uint64_t last = stats->last_pong_us.load();
  std::this_thread::sleep_for(2500ms);  // two more ping periods
  EXPECT_EQ(stats->last_pong_us.load(), last) << "no answer from a gone peer";
}

// 20 MiB one way and, at the same time, 4 MiB the other: each side's table
// takes its peer's data through the pump and the acks for its own straight
// from the link thread, over a path that drops 2 % each way.
TEST_F(LinkLoopback, StreamTablesMoveDataBothWaysIntactUnder2PercentLoss) {
  auto hs = test::loopback_session_socket();
  auto cs = test::loopback_session_socket();
  std::uint16_t host_port = test::local_port(hs);
  ImpairProxy lossy(testsupport::make_addr("127.0.0.1", host_port), {.drop_percent = 2});
  auto keys = loopback_test_keys();
  // The controller reaches the host through the proxy; the host answers the
  // proxy, which hands the answers back (also lossy).
  auto host = start_link_thread(LinkStart{
      .socket = std::move(hs.socket), .remote = loopback(lossy.port()), .role = transport::kRoleHost, .keys = keys});
  auto ctrl = start_link_thread(LinkStart{.socket = std::move(cs.socket),
                                          .remote = loopback(lossy.port()),
                                          .role = transport::kRoleController,
                                          .keys = keys});
  ASSERT_TRUE(host && ctrl);

  stream::StreamTableConfig config;
  auto host_table = stream::stream_table_new(make_lane_sink(link_lane(**host, Lane::File)), 1, false, config);
  auto ctrl_table = stream::stream_table_new(make_lane_sink(link_lane(**ctrl, Lane::File)), 1, true, config);
  ASSERT_TRUE(link_start_stream_pump(**host, Lane::File, host_table));
  ASSERT_TRUE(link_start_stream_pump(**ctrl, Lane::File, ctrl_table));

  auto send = [](const std::shared_ptr<stream::StreamTable>& table, const base::Bytes& data) {
    auto stream = stream::rstream_open(table);
    ASSERT_TRUE(stream);
    std::size_t at = 0;
    while (at < data.size()) {
      auto n = stream::rstream_write(*stream,
                                     base::ByteView(data).subspan(at, std::min<std::size_t>(65536, data.size() - at)));
      ASSERT_TRUE(n) << n.error().text;
      at += *n;
    }
    stream::rstream_close(*stream);
  };
  auto receive = [](const std::shared_ptr<stream::StreamTable>& table, base::Bytes& got) {
    std::optional<stream::StreamHandle> accepted;
    ASSERT_TRUE(test::eventually([&] { return (accepted = stream::stream_table_accept(table)).has_value(); }, 30s));
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      auto n = stream::rstream_read(*accepted, buf);
      ASSERT_TRUE(n) << n.error().text;
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  base::Bytes forth(20 * 1024 * 1024);
  base::Bytes back(4 * 1024 * 1024);
  base::random_bytes(forth);
  base::random_bytes(back);
  base::Bytes got_forth;
  base::Bytes got_back;
  std::thread writers[] = {std::thread([&] { send(ctrl_table, forth); }), std::thread([&] { send(host_table, back); })};
  std::thread back_reader([&] { receive(ctrl_table, got_back); });
  receive(host_table, got_forth);
  back_reader.join();
  for (auto& w : writers) w.join();
  ASSERT_EQ(got_forth.size(), forth.size());
  EXPECT_EQ(base::sha256(got_forth), base::sha256(forth));
  ASSERT_EQ(got_back.size(), back.size());
  EXPECT_EQ(base::sha256(got_back), base::sha256(back));
  EXPECT_GT(lossy.received(), lossy.forwarded()) << "the proxy did drop datagrams";
}

}  // namespace
}  // namespace tr::link
