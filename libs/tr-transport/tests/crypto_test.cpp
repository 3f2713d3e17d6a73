/*
 * Walks a host and a controller through the signed key exchange and checks each stage, including
 * what it refuses. build_hello turns a side's device key, identity and ephemeral secret into a
 * HandshakeState; verify_hello checks the peer's hello against that state and yields the shared
 * secret; derive_session_keys then consumes the state and gives the traffic keys and the two
 * confirmation values. Side and Pair supply both parties with fixed ephemeral secrets but random
 * device keys, and accept runs the last two stages in their required order. The remaining tests
 * cover which device keys decode as points, and which confirmations count.
 */
#include "tr/transport/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"

namespace tr::transport {
namespace {

using rdv_client::DeviceKey;
using rdv_client::PublicKey;
using Kind = HandshakeError::Kind;

// The string must decode to exactly N bytes. A bad one only records a test failure and the array
// is returned all the same, so the caller runs on with it.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(base::from_hex_exact(hex, out)) << hex;
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

// ---------------------------------------------------------------------------
// Peer device keys: which 32-byte strings decode as Ed25519 points

TEST(PeerDeviceKey, DecodesExactlyTheCurvePoints) {
  struct Case {
    const char* name;
    const char* hex;
    bool valid;
  };
  // Each string holds y in little-endian order, with the sign of x in the top bit of the last
  // byte. The field prime p is 2^255 - 19, so p itself reads ed ff .. ff 7f, and p - 1 starts with
  // ec. Where x is 0 there is no negative x, so the same y with the sign bit set must be refused.
  // Points of small order count as valid here, because the question is only whether the string
  // decodes.
  const Case cases[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"identity with the x sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = 0, a point of order 4", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p - 1, x = 0", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1 with the x sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1 is not canonical", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"small-order point of order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 3 needs the sqrt(-1) step", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 9 has a direct root", "0900000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"random string without a point", "52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1", false},
      {"random point (sqrt(-1) step)", "8cb610900f9e347fae886dc6507795ec745c4c3fcb2eb2c73e14934c867ee057", true},
      {"random point with the sign bit", "2b9c1d7e0f37c44921bd3f6564eadf7f142a72668c47e223d16edd8c47b46afc", true},
      {"random point (direct root)", "57990d1a0091268919f25d9d0612df359d6026a240f4589a5d791f1dd97cfefa", true},
      {"random string without a point, high bit", "dd17b2d842845de82a5bc539888ac78054a2399ccfc9fcc2da31ce3dd166bdcd",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rdv_client::is_valid_public_key(from_hex<32>(c.hex)), c.valid) << c.name;
  }
}

// The check runs one way only. libsodium's function also refuses points of small order and points
// outside the prime-order subgroup, while is_valid_public_key takes them, as the identity in the
// table above shows. Demanding equal answers would therefore fail on good code.
TEST(PeerDeviceKey, AcceptsEveryKeyLibsodiumAccepts) {
  base::init_sodium();
  for (int i = 0; i < 200; ++i) {
    PublicKey k{};
    randombytes_buf(k.data(), k.size());
    // Only about one random string in sixteen gets through: roughly half decode as points, and one
    // in eight of those lies in the prime-order subgroup. That leaves around 12 useful strings in
    // 200 rounds.
    if (crypto_core_ed25519_is_valid_point(k.data()) == 1) {
      EXPECT_TRUE(rdv_client::is_valid_public_key(k)) << base::to_hex(k);
    }
    // A generated key is tried in each round as well, so the test has valid keys to check however
    // the random strings fall.
    EXPECT_TRUE(rdv_client::is_valid_public_key(DeviceKey::generate().public_key()));
  }
}

// ---------------------------------------------------------------------------
// The exchange

const SessionId kSession = from_hex<16>("00112233445566778899aabbccddeeff");
const SessionId kOtherSession = from_hex<16>("ffeeddccbbaa99887766554433221100");

// One computer's half of an exchange.
struct Side {
  // The device key is random for each Side, so two Pairs do not share one unless a test copies it
  // over. The ephemeral secret is set from one repeated byte instead, which lets a test compute
  // the matching public key itself.
  DeviceKey device = DeviceKey::generate();
  X25519Key secret = filled<32>(0);
  std::uint8_t role = kRoleHost;
  base::Bytes identity;

  // The role is added to the fill byte, so the two sides carry different identities of the same
  // length, 138 bytes.
  Side(std::uint8_t r, std::uint8_t secret_byte) : role(r), identity(138, static_cast<std::uint8_t>(0x40 + r)) {
    secret = filled<32>(secret_byte);
  }

  // Builds this side's state for the given peer and session; a test that passes kOtherSession gets
  // a hello that is well signed but belongs elsewhere.
  HandshakeState state(const PublicKey& peer, const SessionId& session = kSession) {
    // build_hello takes the secret by reference and wipes it when it refuses, so it gets a copy
    // and the Side can build further states from the same secret.
    X25519Key copy = secret;
    auto built = build_hello(identity, device, session, peer, role, copy);
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }
};

// Each state names the other side's device key as its peer, and that is the key verify_hello
// checks the signature under. A hello therefore verifies only between the two sides of one Pair,
// unless device keys are copied across.
struct Pair {
  Side host{kRoleHost, 0x11};
  Side controller{kRoleController, 0x22};
  HandshakeState host_state() { return host.state(controller.device.public_key()); }
  HandshakeState controller_state() { return controller.state(host.device.public_key()); }
};

// Takes the state by value because deriving the keys uses it up. verify_hello has to come first:
// it reads the state and produces the shared secret that the derivation needs.
SessionKeys accept(HandshakeState own, const base::Bytes& peer_hello) {
  auto peer = verify_hello(own, peer_hello);
  EXPECT_TRUE(peer.ok()) << (peer.ok() ? "" : peer.error().message());
  return derive_session_keys(std::move(own), peer_hello, peer->shared_secret);
}

TEST(KeyExchange, BothSidesDeriveTheSameKeysAndConfirmEachOther) {
  for (bool host_hears_first : {true, false}) {
    SCOPED_TRACE(host_hears_first ? "host hears first" : "controller hears first");
    Pair pair;
    HandshakeState host = pair.host_state();
    HandshakeState controller = pair.controller_state();
    // Both hellos are copied out before either side accepts. accept moves the state away, yet the
    // other side still needs the hello that state held.
    const base::Bytes host_hello = host.hello();
    const base::Bytes controller_hello = controller.hello();

    std::optional<SessionKeys> host_keys, controller_keys;
    if (host_hears_first) {
      host_keys = accept(std::move(host), controller_hello);
      controller_keys = accept(std::move(controller), host_hello);
    } else {
      controller_keys = accept(std::move(controller), host_hello);
      host_keys = accept(std::move(host), controller_hello);
    }

    EXPECT_EQ(host_keys->traffic, controller_keys->traffic);
    // The two directions must have separate keys. The next check then ties them to the roles: the
    // key the host sends with is the one the controller receives with.
    EXPECT_NE(host_keys->traffic.host_to_controller, host_keys->traffic.controller_to_host);
    EXPECT_EQ(host_keys->traffic.send_key(kRoleHost), controller_keys->traffic.receive_key(kRoleController));
    EXPECT_EQ(host_keys->own_confirm, controller_keys->expected_peer_confirm);
    EXPECT_EQ(controller_keys->own_confirm, host_keys->expected_peer_confirm);
    // If both confirmations were equal, a side could take its own, sent back to it, for the
    // peer's.
    EXPECT_NE(host_keys->own_confirm, controller_keys->own_confirm);

    const auto host_confirm = build_key_confirm(*host_keys);
    const auto controller_confirm = build_key_confirm(*controller_keys);
    EXPECT_TRUE(key_confirm_counts(controller_keys, host_confirm));
    EXPECT_TRUE(key_confirm_counts(host_keys, controller_confirm));
  }
}

TEST(KeyExchange, HelloLayoutAndRoleBytes) {
  Pair pair;
  HandshakeState host = pair.host_state();
  HandshakeState controller = pair.controller_state();
  // The fixed part is 4 bytes of magic, 1 of role, 16 of session id, 2 of identity length, 32 of
  // ephemeral key and 64 of signature, 119 in all. The identity sits between its length and the
  // ephemeral key, so it starts at offset 23.
  ASSERT_EQ(host.hello().size(), 119u + 138u);
  EXPECT_TRUE(std::equal(KeyExchangeHello::kMagic.begin(), KeyExchangeHello::kMagic.end(), host.hello().begin()));
  EXPECT_EQ(host.hello()[4], 1);
  EXPECT_EQ(controller.hello()[4], 0);
  EXPECT_EQ(base::get_u16le(host.hello(), 21), 138);

  auto peer = verify_hello(host, controller.hello());
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer->role, kRoleController);
  X25519Key pub{};
  // This is the controller's secret from Pair. Its public key is computed here with libsodium
  // directly, so the parsed value is compared with one that did not pass through the hello code.
  const X25519Key secret = filled<32>(0x22);
  crypto_scalarmult_base(pub.data(), secret.data());
  EXPECT_EQ(peer->ephemeral_public, pub);
}

// Rebuilds the key material by hand from the label, both hellos and the shared secret, and so pins
// the exact input of the derivation. A change to the order or padding would still let both sides
// agree with each other, but it fails here.
TEST(KeyExchange, TrafficKeysFollowFromTheSharedSecretAndTranscript) {
  Pair pair;
  HandshakeState host = pair.host_state();
  const base::Bytes host_hello = host.hello();
  const base::Bytes controller_hello = pair.controller_state().hello();
  auto peer = verify_hello(host, controller_hello);
  ASSERT_TRUE(peer.ok());

  base::Sha256 hash;
  // The label is hashed as a field of 22 bytes, with zeros after it if it is shorter. It must not
  // be longer, or the copy would run past the array.
  std::array<std::uint8_t, 22> prefix{};
  std::copy(kMediaProtocolLabel.begin(), kMediaProtocolLabel.end(), prefix.begin());
  hash.update(prefix);
  // The host's hello is hashed first on both sides. The controller must keep to this order
  // although its own hello comes second, or the two transcripts would differ and so would the
  // keys.
  hash.update(host_hello);
  hash.update(controller_hello);
  const auto transcript_hash = hash.finish();
  base::Bytes material(peer->shared_secret.bytes().begin(), peer->shared_secret.bytes().end());
  material.insert(material.end(), transcript_hash.begin(), transcript_hash.end());

  const TrafficKeys direct = derive_traffic_keys(kSession, material);
  const SessionKeys keys = derive_session_keys(std::move(host), controller_hello, peer->shared_secret);
  EXPECT_EQ(direct, keys.traffic);
  // The material is the same here and only the session id differs, so the id must enter the
  // derivation on its own as well as through the hellos.
  EXPECT_NE(derive_traffic_keys(kOtherSession, material), keys.traffic);
}

TEST(KeyExchange, FreshEphemeralSecretsGiveFreshKeys) {
  Pair a;
  Pair b = {};
  // With both device keys copied, and session, identities and the controller's secret already
  // equal, the host's ephemeral secret is the one input that differs: 0x11 in the first exchange,
  // 0x33 in the second.
  b.host.device = a.host.device;
  b.controller.device = a.controller.device;
  b.host.secret = filled<32>(0x33);
  const SessionKeys first = accept(a.host_state(), a.controller_state().hello());
  const SessionKeys second = accept(b.host_state(), b.controller_state().hello());
  EXPECT_NE(first.traffic, second.traffic);
}

// ---------------------------------------------------------------------------
// Refusals

// A hello signed by `signer` over whatever transcript fields the case sets.
base::Bytes signed_hello(const DeviceKey& signer, std::uint8_t role, const SessionId& session,
                         const base::Bytes& identity, const X25519Key& ephemeral) {
  // Assembles the hello field by field because build_hello takes a secret and derives the public
  // key from it, so it cannot be given a chosen public value such as a low-order point.
  KeyExchangeHello h;
  h.role_byte = wire_role_byte(role);
  h.session_id = session;
  h.identity = identity;
  h.ephemeral_public = ephemeral;
  // The signature covers the same values that are sent, so when the expected device signs, a
  // refusal must come from the fields themselves and not from a signature mismatch.
  h.signature = signer.sign(hello_transcript(session, role, identity, ephemeral));
  return h.encode();
}

// Several cases break more than one rule, and so fix the order of the checks. A hello with our
// role from another session reports WrongSession, so the session is checked before the role. Our
// own hello is not signed by the peer either, yet it reports Reflected, so the role is checked
// before the signature.
TEST(KeyExchange, RefusesEveryBadHelloWithItsError) {
  struct Case {
    const char* name;
    std::function<base::Bytes(Pair&)> hello;  // what the host receives
    Kind expected;
  };
  auto controller_hello = [](Pair& p) { return p.controller_state().hello(); };
  // Starts from a good controller hello and applies one change. The lambdas capture by copy
  // because the returned one runs later, in the loop, when the change parameter no longer exists.
  auto mutated = [=](std::function<void(base::Bytes&)> change) {
    return [=](Pair& p) {
      base::Bytes h = controller_hello(p);
      change(h);
      return h;
    };
  };
  auto low_order = [](const char* hex) {
    return [=](Pair& p) {
      return signed_hello(p.controller.device, kRoleController, kSession, p.controller.identity, from_hex<32>(hex));
    };
  };
  // The offsets follow the hello layout: 4 is the role byte, 23 + 5 lies inside the identity, and
  // size - 64 - 1 is the last byte of the ephemeral key, just before the signature. The first case
  // is 118 bytes, one short of the fixed part.
  const Case cases[] = {
      {"shorter than the fixed part", [](Pair&) { return base::Bytes(118, 0); }, Kind::Malformed},
      {"wrong magic", mutated([](base::Bytes& h) { h[3] = '2'; }), Kind::Malformed},
      {"role byte 2", mutated([](base::Bytes& h) { h[4] = 2; }), Kind::Malformed},
      {"one byte too long", mutated([](base::Bytes& h) { h.push_back(0); }), Kind::Malformed},
      {"one byte too short", mutated([](base::Bytes& h) { h.pop_back(); }), Kind::Malformed},
      {"identity length 1025 announced", mutated([](base::Bytes& h) {
         // The body is grown to match the announced length, so the lengths agree and only the
         // limit of 1024 bytes is left to refuse it.
         h.resize(119 + 1025);
         base::store_le<std::uint16_t>(h.data() + 21, 1025);
       }),
       Kind::Malformed},
      {"another session's hello",
       [](Pair& p) { return p.controller.state(p.host.device.public_key(), kOtherSession).hello(); },
       Kind::WrongSession},
      {"another session's hello with our role (session checked first)",
       [](Pair& p) { return p.host.state(p.controller.device.public_key(), kOtherSession).hello(); },
       Kind::WrongSession},
      {"our own hello reflected", [](Pair& p) { return p.host_state().hello(); }, Kind::Reflected},
      {"signed by another device",
       [](Pair& p) {
         DeviceKey stranger = DeviceKey::generate();
         return signed_hello(stranger, kRoleController, kSession, p.controller.identity, filled<32>(9));
       },
       Kind::BadSignature},
      {"tampered identity", mutated([](base::Bytes& h) { h[23 + 5] ^= 1; }), Kind::BadSignature},
      {"tampered ephemeral key", mutated([](base::Bytes& h) { h[h.size() - 64 - 1] ^= 1; }), Kind::BadSignature},
      {"tampered signature", mutated([](base::Bytes& h) { h.back() ^= 0x20; }), Kind::BadSignature},
      {"ephemeral key zero", low_order("0000000000000000000000000000000000000000000000000000000000000000"),
       Kind::LowOrderKey},
      {"ephemeral key u = 1", low_order("0100000000000000000000000000000000000000000000000000000000000000"),
       Kind::LowOrderKey},
      {"ephemeral key of order 8", low_order("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
       Kind::LowOrderKey},
      {"ephemeral key u = p (non-canonical zero)",
       low_order("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), Kind::LowOrderKey},
  };
  for (const Case& c : cases) {
    // Each case gets a new Pair, and the same one goes to the hello builder, so the host state and
    // the hello agree on device keys except where the case breaks that.
    Pair pair;
    const HandshakeState host = pair.host_state();
    auto result = verify_hello(host, c.hello(pair));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, c.expected) << c.name << ": " << result.error().message();
  }
}

TEST(KeyExchange, RefusesAnInvalidPeerDeviceKeyBeforeTheSignature) {
  Pair pair;
  // This is y = 2, which the table of points above lists as having no x. Building the host state
  // still succeeds with it; the refusal comes from verify_hello. The controller's hello is
  // properly signed, but not by this key, so an earlier signature check would have reported
  // BadSignature instead.
  const PublicKey not_a_point = from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000");
  const HandshakeState host = pair.host.state(not_a_point);
  auto result = verify_hello(host, pair.controller_state().hello());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, Kind::BadPeerKey);
}

TEST(KeyExchange, ErrorTexts) {
  struct Case {
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Kind::Malformed, "malformed key-exchange message"},
      {Kind::WrongSession, "hello is for another session"},
      {Kind::Reflected, "hello has our own role (reflection)"},
      {Kind::BadPeerKey, "peer device key is not a valid Ed25519 point"},
      {Kind::BadSignature, "signature does not verify under the peer device key"},
      {Kind::LowOrderKey, "peer ephemeral key is low-order"},
  };
  for (const Case& c : cases) EXPECT_EQ(HandshakeError{c.kind}.message(), c.text);
}

TEST(KeyExchange, IdentityLengthLimitOnBuilding) {
  struct Case {
    const char* name;
    std::size_t identity_length;
    std::uint8_t role;
    bool builds;
  };
  const Case cases[] = {
      {"empty identity", 0, kRoleHost, true},
      {"identity of 1024 bytes", 1024, kRoleController, true},
      {"identity of 1025 bytes", 1025, kRoleHost, false},
      {"role value 2", 10, 2, false},
  };
  const DeviceKey device = DeviceKey::generate();
  for (const Case& c : cases) {
    // The secret is set anew for each case, since a refused build leaves it as zeros.
    X25519Key secret = filled<32>(0x5a);
    auto built = build_hello(base::Bytes(c.identity_length, 7), device, kSession, device.public_key(), c.role, secret);
    ASSERT_EQ(built.ok(), c.builds) << c.name;
    if (c.builds) {
      EXPECT_EQ(built->hello().size(), 119 + c.identity_length) << c.name;
      EXPECT_EQ(secret, filled<32>(0x5a)) << c.name << ": the caller keeps its secret";
      EXPECT_TRUE(KeyExchangeHello::parse(built->hello()).ok()) << c.name;
    } else {
      EXPECT_EQ(built.error().kind, Kind::Malformed) << c.name;
      EXPECT_EQ(secret, filled<32>(0)) << c.name << ": the secret is wiped";
    }
  }
}

// ---------------------------------------------------------------------------
// Key confirmation

TEST(KeyConfirmation, OnlyTheExactPeerConfirmationCounts) {
  Pair pair;
  HandshakeState host = pair.host_state();
  HandshakeState controller = pair.controller_state();
  const base::Bytes host_hello = host.hello();
  const base::Bytes controller_hello = controller.hello();
  const std::optional<SessionKeys> host_keys = accept(std::move(host), controller_hello);
  const std::optional<SessionKeys> controller_keys = accept(std::move(controller), host_hello);
  const auto good = build_key_confirm(*controller_keys);
  // 4 bytes of magic, 1 of role and 32 of confirmation value make 37. Byte 20, changed in a case
  // below, therefore lies inside the value.
  ASSERT_EQ(good.size(), 37u);
  EXPECT_EQ(good[4], 0) << "the controller's role byte";

  struct Case {
    const char* name;
    std::function<base::Bytes()> datagram;
    bool keys_exist;
    bool counts;
  };
  auto changed = [&](std::function<void(base::Bytes&)> change) {
    // The inner lambda holds its own copies of the good datagram and of the change, so each case
    // edits a fresh copy and leaves the others alone.
    return [=] {
      base::Bytes d(good.begin(), good.end());
      change(d);
      return d;
    };
  };
  const Case cases[] = {
      {"the peer's confirmation", changed([](base::Bytes&) {}), true, true},
      {"before keys exist", changed([](base::Bytes&) {}), false, false},
      {"38 bytes", changed([](base::Bytes& d) { d.push_back(0); }), true, false},
      {"36 bytes", changed([](base::Bytes& d) { d.pop_back(); }), true, false},
      {"carrying the receiver's own role byte", changed([](base::Bytes& d) { d[4] = 1; }), true, false},
      {"our own confirmation sent back",
       [&] {
         const auto own = build_key_confirm(*host_keys);
         return base::Bytes(own.begin(), own.end());
       },
       true, false},
      {"one bit of the value changed", changed([](base::Bytes& d) { d[20] ^= 4; }), true, false},
      {"wrong magic", changed([](base::Bytes& d) { d[3] = 'X'; }), true, false},
  };
  for (const Case& c : cases) {
    // Without keys even the exact confirmation must not count, so that case passes an unchanged
    // datagram together with an empty optional.
    const std::optional<SessionKeys> keys = c.keys_exist ? host_keys : std::nullopt;
    EXPECT_EQ(key_confirm_counts(keys, c.datagram()), c.counts) << c.name;
  }
}

}  // namespace
}  // namespace tr::transport
