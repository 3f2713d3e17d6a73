/*
 * Feeds rendezvous session offers to prepare_link and checks the LinkParams or the error text that
 * comes back. The PrepareLink fixture builds a usable offer from test::LinkPeers; the table-driven
 * tests copy it for each row, change some fields and prepare the copy, so rows do not affect one
 * another. Unusable candidates and relay addresses are left out quietly, while a bad session id,
 * token or peer key fails the whole offer. The last two tests cover the text switches for link
 * mode and mesh and the printed form of LinkState.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include "link_util.hpp"
#include "tr/base/hex.hpp"
#include "tr/link/link.hpp"

namespace tr::link {
namespace {

// sodium_base64_ENCODED_LEN counts the closing NUL that sodium_bin2base64 writes, so the string is
// made that long and then cut by one. A 138-byte token needs 185 characters of room and ends as
// 184.
std::string b64(const base::Bytes& b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::vector<std::string> texts(const std::vector<SocketAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

// GoogleTest builds a new fixture for every test, so a test may change offer in place. No relay is
// filled in, which is why the plain offer yields no primary relay.
class PrepareLink : public ::testing::Test {
 protected:
  PrepareLink() {
    offer.session_id = base::to_hex(peers.session_id);
    offer.token = b64(peers.token);
    offer.peer.pubkey = base::to_hex(peers.controller_key.public_key());
    offer.peer.candidates = {"192.168.1.7:4000", "10.0.0.5:4001"};
  }
  base::Result<LinkParams, std::string> prepare(const LinkEnv& env = {}) {
    return prepare_link(
        peers.host_key, transport::kRoleHost, offer, [] { return 1u; }, env);
  }
  test::LinkPeers peers;
  rdv_client::SessionOffer offer;
};

TEST_F(PrepareLink, DecodesTheOffer) {
  // C2 A0 is the no-break space in UTF-8. A trim that knew ASCII white space alone would leave
  // those two bytes on the token and the base64 would not decode.
  offer.token = " \t" + offer.token + "\xC2\xA0\n";  // Unicode white space around it is trimmed
  auto p = prepare();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->session_id, peers.session_id);
  EXPECT_EQ(p->relay_token, peers.token);
  EXPECT_EQ(p->peer_public_key, peers.controller_key.public_key());
  EXPECT_EQ(texts(p->candidates), (std::vector<std::string>{"192.168.1.7:4000", "10.0.0.5:4001"}));
  EXPECT_EQ(p->mode, LinkMode::Auto);
  EXPECT_FALSE(p->primary_relay);
}

TEST_F(PrepareLink, UnusableOfferFieldsFailWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(rdv_client::SessionOffer&)> spoil;
    // The start of the message, not the whole: the rows ending in "token: " leave room for the
    // decoder's own words, so the check below compares a prefix.
    std::string expected;
  };
  // Cutting two hex digits makes the session id one byte short. QUJD decodes to the three bytes
  // ABC, so the row with the wrong length gets past the base64 step and fails on its size.
  const Case cases[] = {
      {"short session id", [](auto& o) { o.session_id = o.session_id.substr(2); },
       "unexpected rendezvous reply: session id"},
      {"session id not hex", [](auto& o) { o.session_id[0] = 'z'; }, "unexpected rendezvous reply: session id"},
      {"token not base64", [](auto& o) { o.token = "!!!!"; }, "unexpected rendezvous reply: token: "},
      {"token without padding",
       [](auto& o) {
         o.token = "QUJD";
         o.token.pop_back();
       },
       "unexpected rendezvous reply: token: "},
      {"token of the wrong length", [](auto& o) { o.token = "QUJD"; },
       "unexpected rendezvous reply: token is 3 bytes, expected 138"},
      {"peer key too short", [](auto& o) { o.peer.pubkey = "abcd"; }, "unexpected rendezvous reply: peer pubkey"},
  };
  for (const auto& c : cases) {
    auto o = offer;
    c.spoil(o);
    auto p = prepare_link(
        peers.host_key, transport::kRoleHost, o, [] { return 1u; }, LinkEnv{});
    ASSERT_FALSE(p) << c.name;
    // An offer the link cannot use is no answer of the service's; the reader's words follow.
    const std::string said = std::string(rdv_client::kServiceNotItsAnswerText) + " Details: " + c.expected;
    EXPECT_EQ(p.error().substr(0, said.size()), said) << c.name << ": " << p.error();
  }
}

TEST_F(PrepareLink, CandidateRules) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    // This address has no port of its own, so it is tried with the ports the candidates name.
    std::optional<std::string> observed;
    LinkEnv env;
    std::vector<std::string> expected;
  };
  LinkEnv loopback;
  loopback.loopback = true;
  LinkEnv no_vpn;
  no_vpn.no_vpn = true;
  const Case cases[] = {
      {"unparsable texts skipped", {"nonsense", "10.0.0.5:40001", "10.0.0.6"}, {}, {}, {"10.0.0.5:40001"}},
      {"observed ip added per port",
       {"10.0.0.5:40001", "10.0.0.6:40002"},
       "203.0.113.9",
       {},
       {"10.0.0.5:40001", "10.0.0.6:40002", "203.0.113.9:40001", "203.0.113.9:40002"}},
      {"observed ip equal to a candidate adds nothing for its port",
       {"203.0.113.9:40001", "10.0.0.6:40002"},
       "203.0.113.9",
       {},
       {"203.0.113.9:40001", "10.0.0.6:40002", "203.0.113.9:40002"}},
      {"observed IPv6", {"10.0.0.5:40001"}, "2001:db8::1", {}, {"10.0.0.5:40001", "[2001:db8::1]:40001"}},
      {"unparsable observed ip ignored", {"10.0.0.5:40001"}, "host.example", {}, {"10.0.0.5:40001"}},
      {"loopback replaces every candidate, repeats go",
       {"10.0.0.5:40001", "[2001:db8::1]:40002", "10.0.0.7:40001"},
       "203.0.113.9",
       loopback,
       {"127.0.0.1:40001", "127.0.0.1:40002"}},
      {"no-vpn drops 100.64/10 only",
       {"100.64.0.9:40001", "100.127.255.1:40002", "100.128.0.1:40003", "100.63.0.1:40004"},
       {},
       no_vpn,
       {"100.128.0.1:40003", "100.63.0.1:40004"}},
      // What no peer's session socket can be: nothing is sent there.
      {"addresses no session socket has are dropped",
       {"224.0.0.251:40001", "239.255.255.250:40001", "255.255.255.255:40001", "240.0.0.1:40001", "0.0.0.0:40001",
        "0.1.2.3:40001", "127.0.0.53:40001", "169.254.1.1:40001", "[ff02::1]:40001", "[::]:40001", "[::1]:40001",
        "[fe80::1]:40001", "[::ffff:127.0.0.1]:40001", "10.0.0.5:40001"},
       {},
       {},
       {"10.0.0.5:40001"}},
      {"well-known service ports are dropped",
       {"192.168.1.1:53", "10.0.0.5:123", "10.0.0.5:1023", "10.0.0.5:1024"},
       {},
       {},
       {"10.0.0.5:1024"}},
      {"an observed address of no sensible scope adds nothing",
       {"10.0.0.5:40001"},
       "224.0.0.1",
       {},
       {"10.0.0.5:40001"}},
      {"an IPv4-mapped candidate is the IPv4 address, once",
       {"[::ffff:10.0.0.5]:40001", "10.0.0.5:40001"},
       {},
       {},
       {"10.0.0.5:40001"}},
  };
  for (const auto& c : cases) {
    auto o = offer;
    o.peer.candidates = c.candidates;
    o.peer.observed_ip = c.observed;
    auto p = prepare_link(
        peers.host_key, transport::kRoleHost, o, [] { return 1u; }, c.env);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(texts(p->candidates), c.expected) << c.name;
  }
}

// However many addresses an offer names, the host sends to a few distinct
// ones: the first eight of the offer and its observed address on at most two
// of their ports.
TEST_F(PrepareLink, AnOfferNamesAFewDistinctAddressesAtMost) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> expected;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i)
    many.push_back("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":" +
                   std::to_string(40000 + i));
  std::vector<std::string> first_eight(many.begin(), many.begin() + 8);
  // The observed address takes the ports of the first two candidates, which makes ten entries. In
  // the row of copies there is one port to take, so 3,000 candidates end as two entries.
  first_eight.push_back("203.0.113.9:40000");
  first_eight.push_back("203.0.113.9:40001");
  const Case cases[] = {
      {"300 addresses", many, first_eight},
      {"3,000 copies of one",
       std::vector<std::string>(3000, "198.51.100.4:40000"),
       {"198.51.100.4:40000", "203.0.113.9:40000"}},
  };
  for (const auto& c : cases) {
    auto o = offer;
    o.peer.candidates = c.candidates;
    o.peer.observed_ip = "203.0.113.9";
    auto p = prepare_link(
        peers.host_key, transport::kRoleHost, o, [] { return 1u; }, LinkEnv{});
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(texts(p->candidates), c.expected) << c.name;
  }
}

TEST_F(PrepareLink, RelayAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> relay_udp;
    std::vector<std::vector<std::string>> entries;
    std::optional<std::string> primary;
    std::vector<std::string> others;
  };
  const Case cases[] = {
      {"none", {}, {}, std::nullopt, {}},
      {"the offer's relay when no entry has udp",
       {"127.0.0.1:9000", "127.0.0.2:9000"},
       {{}},
       "127.0.0.1:9000",
       {"127.0.0.2:9000"}},
      {"entries win over the offer's relay",
       {"127.0.0.1:9000"},
       {{"127.0.0.3:1"}, {"127.0.0.4:2", "127.0.0.3:1"}},
       "127.0.0.3:1",
       {"127.0.0.4:2"}},
      {"unresolvable and repeated skipped",
       {"127.0.0.1:9000", "127.0.0.1:9000", "127.0.0.1", "[::1]:5"},
       {},
       "127.0.0.1:9000",
       {"[::1]:5"}},
  };
  for (const auto& c : cases) {
    auto o = offer;
    o.relay.udp = c.relay_udp;
    o.relays.clear();
    for (const auto& e : c.entries) o.relays.push_back(rdv_client::RelayEntry{.udp = e});
    auto p = prepare_link(
        peers.host_key, transport::kRoleHost, o, [] { return 1u; }, LinkEnv{});
    ASSERT_TRUE(p) << c.name;
    // Turning the optional address into an optional text lets one comparison catch both a missing
    // primary and a wrong one.
    EXPECT_EQ(p->primary_relay ? std::optional<std::string>(p->primary_relay->to_string()) : std::nullopt, c.primary)
        << c.name;
    EXPECT_EQ(texts(p->other_relays), c.others) << c.name;
  }
}

TEST(LinkSwitches, ModeAndMesh) {
  struct ModeCase {
    std::optional<std::string> value;
    LinkMode expected;
  };
  // The match is exact: a capital letter, a leading space or a byte that is not UTF-8 gives Auto,
  // not an error.
  const ModeCase modes[] = {{std::nullopt, LinkMode::Auto}, {"relay", LinkMode::Relay}, {"direct", LinkMode::Direct},
                            {"Relay", LinkMode::Auto},      {" relay", LinkMode::Auto}, {"\xFF", LinkMode::Auto}};
  for (const auto& c : modes) EXPECT_EQ(link_mode_from(c.value), c.expected) << c.value.value_or("<unset>");

  struct MeshCase {
    std::optional<std::string> value;
    bool on;
  };
  // Mesh stays on unless the value is a known word for off, matched without regard to case or
  // surrounding spaces. An unknown word such as disabled leaves it on, and so does a stray byte in
  // front of off.
  const MeshCase meshes[] = {{std::nullopt, true},
                             {" OFF ", false},
                             {"0", false},
                             {"No", false},
                             {"false", false},
                             {"disabled", true},
                             {"\xFF"
                              "off",
                              true},
                             {"1", true}};
  for (const auto& c : meshes) EXPECT_EQ(mesh_enabled(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(LinkStateText, DebugForms) {
  struct Case {
    LinkState state;
    std::string expected;
  };
  // Candidates, the relay text and the failure reason print in quotes, a socket address without
  // them. RelayFallback holds its addresses as one text, so one pair of quotes surrounds both.
  // Backslashes in the raw strings belong to the expected output: a quote inside a reason is
  // escaped.
  const Case cases[] = {
      {{LinkState::Candidates{{"10.0.0.5:1", "[::1]:2"}}}, R"(Candidates(["10.0.0.5:1", "[::1]:2"]))"},
      {{LinkState::Candidates{}}, "Candidates([])"},
      {{LinkState::Handshaking{SocketAddr::v4({127, 0, 0, 1}, 9)}}, "Handshaking(127.0.0.1:9)"},
      {{LinkState::RelayFallback{"1.2.3.4:5,6.7.8.9:10"}}, R"(RelayFallback("1.2.3.4:5,6.7.8.9:10"))"},
      {{LinkState::Established{LinkRoute::Relay, SocketAddr::v4({1, 2, 3, 4}, 5)}}, "Established(Relay, 1.2.3.4:5)"},
      {{LinkState::Failed{"He said \"no\""}}, R"(Failed("He said \"no\""))"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.state), c.expected);
}

}  // namespace
}  // namespace tr::link
