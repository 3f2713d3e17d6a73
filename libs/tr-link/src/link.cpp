/*
 * Turns a session offer into a running media link. prepare_link checks the offer and gathers peer
 * and relay addresses under the environment's switches; establish_link then runs a handshake on
 * the caller's thread. That loop sends hellos in rounds, first to direct addresses and later also
 * through relays, derives keys from the first good hello of the peer, and ends when a key
 * confirmation counts. The socket and traffic keys then go to the mesh link's starter or to the
 * single-path link thread. The observer is told of each stage on the way.
 */
#include "tr/link/link.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "link_thread.hpp"
#include "link_wire.hpp"
#include "tr/base/base64.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/log.hpp"
#include "tr/base/random.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/link/asking.hpp"
#include "tr/link/mesh_link.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/error.hpp"

namespace tr::link {

// ---------------------------------------------------------------------------
// Environment

namespace {

// Keeps an unset variable apart from an empty one. The text is copied because a later change of
// the environment may overwrite what getenv points to.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only presence counts: a variable set to 0 or to nothing still switches its option on.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// The lossy conversion replaces malformed bytes, so the text comes back equal only if it had none.
bool valid_utf8(std::string_view s) { return base::utf8_lossy(s) == s; }

}  // namespace

LinkEnv LinkEnv::from_environment() {
  LinkEnv env;
  env.link = env_text("TR_LINK");
  env.loopback = env_set("TR_LINK_LOOPBACK");
  env.hold_direct = env_set("TR_LINK_HOLD_DIRECT");
  env.no_vpn = env_set("TR_LINK_NO_VPN");
  env.debug = env_set("TR_LINK_DEBUG");
  env.mesh = env_text("TR_LINK_MESH");
  return env;
}

// The match is exact, so "Relay" or " relay" gives Auto, as do unset and malformed values.
LinkMode link_mode_from(const std::optional<std::string>& tr_link) {
  if (!tr_link || !valid_utf8(*tr_link)) return LinkMode::Auto;
  if (*tr_link == "relay") return LinkMode::Relay;
  if (*tr_link == "direct") return LinkMode::Direct;
  return LinkMode::Auto;
}

// On unless clearly switched off: " Off " is trimmed and lowered to "off" and gives false, while
// unset, empty, malformed or unknown text gives true.
bool mesh_enabled(const std::optional<std::string>& tr_link_mesh) {
  if (!tr_link_mesh || !valid_utf8(*tr_link_mesh)) return true;
  std::string v = base::trim(*tr_link_mesh);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

// ---------------------------------------------------------------------------
// prepare_link

namespace {

// The offer's token: standard base64 in its canonical form only.
base::Result<base::Bytes, std::string> decode_base64(std::string_view text) {
  auto bytes = base::base64_decode(text, base::SpareBits::must_be_zero);
  if (!bytes) return base::Err{std::string("invalid base64 (standard alphabet, canonical padding expected)")};
  return std::move(*bytes);
}

std::string rdv_text(std::string text) { return rdv_client::RdvError::unexpected(std::move(text)).message(); }

// Takes numeric addresses only and does no name lookup. IPv4 is tried first.
std::optional<SocketAddr> parse_ip(const std::string& text, std::uint16_t port) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return SocketAddr::v4(v4, port);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return SocketAddr::v6(v6, port);
  return std::nullopt;
}

// A second byte from 64 to 127 has its top two bits fixed at 01, so this is one block with a
// ten-bit prefix.
bool in_shared_address_space(const SocketAddr& a) {
  return a.is_v4() && a.ip[0] == 100 && a.ip[1] >= 64 && a.ip[1] <= 127;
}

bool contains_address(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

bool sensible_peer_address(const SocketAddr& address) {
  // An IPv4 address mapped into IPv6 is judged by the IPv4 rules, so it cannot pass by being
  // written the other way.
  const SocketAddr a = address.unmapped();
  // A session socket's port is the system's pick, never a well-known service's.
  if (a.port < kLowestPeerPort) return false;
  const auto& ip = a.ip;
  if (a.is_v4()) {
    if (ip[0] == 0 || ip[0] == 127) return false;    // "this network", loopback
    if (ip[0] == 169 && ip[1] == 254) return false;  // link-local
    if (ip[0] >= 224) return false;                  // multicast, reserved, broadcast
    return true;
  }
  // Checks that the first 15 bytes are zero and the last is 0 or 1, which covers both the
  // unspecified address and loopback.
  const bool unspecified_or_loopback =
      std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && (ip[15] == 0 || ip[15] == 1);
  if (unspecified_or_loopback) return false;
  if (ip[0] == 0xff) return false;                            // multicast
  // The mask keeps the top two bits of the second byte, so 0x80 through 0xbf match.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

namespace {

// Splits at the last colon, so a bracketed IPv6 address keeps its inner colons. The lookup can
// block on name resolution, and only its first result is used.
std::optional<SocketAddr> resolve_one(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) return std::nullopt;
  auto addr = SocketAddr::from_sockaddr(list->ai_addr, list->ai_addrlen);
  ::freeaddrinfo(list);
  return addr;
}

}  // namespace

// Uses the relays list if at least one entry has a UDP address, otherwise the single relay field.
// The offer's order is kept, which matters because prepare_link makes the first result the primary
// relay.
std::vector<SocketAddr> resolve_relay_addresses(const rdv_client::SessionOffer& offer) {
  std::vector<std::string> texts;
  bool any_entry = std::any_of(offer.relays.begin(), offer.relays.end(), [](const auto& r) { return !r.udp.empty(); });
  if (any_entry) {
    for (const auto& r : offer.relays) texts.insert(texts.end(), r.udp.begin(), r.udp.end());
  } else {
    texts = offer.relay.udp;
  }
  // Equal texts are removed before the lookup to save resolving them twice; equal addresses are
  // removed after it, since two names can lead to one host.
  std::vector<std::string> distinct;
  for (auto& t : texts)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
  std::vector<SocketAddr> out;
  for (const auto& t : distinct) {
    auto addr = resolve_one(t);
    if (addr && std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
  }
  return out;
}

base::Result<LinkParams, std::string> prepare_link(const rdv_client::DeviceKey& device_key, std::uint8_t role,
                                                   const rdv_client::SessionOffer& offer,
                                                   std::function<std::uint64_t()> timestamp) {
  return prepare_link(device_key, role, offer, std::move(timestamp), LinkEnv::from_environment());
}

// A malformed session id, token or peer key fails the whole call, whereas an unusable candidate is
// only skipped. Having no relay is no error here; the handshake decides what that means.
base::Result<LinkParams, std::string> prepare_link(const rdv_client::DeviceKey& device_key, std::uint8_t role,
                                                   const rdv_client::SessionOffer& offer,
                                                   std::function<std::uint64_t()> timestamp, const LinkEnv& env) {
  LinkParams p;
  // Only a pointer is stored, so the device key must outlive the returned parameters.
  p.device_key = &device_key;
  p.timestamp = std::move(timestamp);
  p.role = role;
  p.env = env;

  if (!base::from_hex_exact(offer.session_id, p.session_id)) return base::Err{rdv_text("session id")};

  auto token = decode_base64(base::trim_unicode_space(offer.token));
  if (!token) return base::Err{rdv_text("token: " + token.error())};
  if (token->size() != kRelayTokenSize)
    return base::Err{
        rdv_text("token is " + std::to_string(token->size()) + " bytes, expected " + std::to_string(kRelayTokenSize))};
  p.relay_token = std::move(*token);

  if (!base::from_hex_exact(offer.peer.pubkey, p.peer_public_key)) return base::Err{rdv_text("peer pubkey")};

  // An offer is the peer's word: the handshake sends only to a few distinct
  // addresses that could be a peer's session socket.
  for (const auto& text : offer.peer.candidates) {
    // Counts accepted addresses only, so unusable or repeated entries do not use up places.
    if (p.candidates.size() == kMaxPeerCandidates) break;
    auto addr = SocketAddr::parse(text);
    if (!addr || !sensible_peer_address(*addr)) continue;
    if (env.no_vpn && in_shared_address_space(addr->unmapped())) continue;
    // Loopback mode keeps just the port. The address was checked before this replacement, because
    // sensible_peer_address would refuse loopback itself.
    const SocketAddr a = env.loopback ? SocketAddr::v4({127, 0, 0, 1}, addr->port) : addr->unmapped();
    if (!contains_address(p.candidates, a)) p.candidates.push_back(a);
  }

  if (!env.loopback && offer.peer.observed_ip) {
    // Parsed with port 0, which is replaced below: the observed address is paired with the ports
    // of the candidates already accepted.
    auto observed = parse_ip(*offer.peer.observed_ip, 0);
    if (observed) observed = observed->unmapped();
    std::size_t added = 0;
    // The list grows inside the loop, so the original count is fixed first. Candidates with ports
    // A, A and B add the observed address with A and with B, as far as the separate cap allows;
    // the second A is a duplicate.
    const std::size_t given = p.candidates.size();
    for (std::size_t i = 0; observed && i < given && added < kMaxObservedCandidates; ++i) {
      SocketAddr a = *observed;
      a.port = p.candidates[i].port;
      if (!sensible_peer_address(a) || contains_address(p.candidates, a)) continue;
      p.candidates.push_back(a);
      ++added;
    }
  }

  auto relays = resolve_relay_addresses(offer);
  if (!relays.empty()) {
    p.primary_relay = relays.front();
    p.other_relays.assign(relays.begin() + 1, relays.end());
  }
  p.mode = link_mode_from(env.link);
  return p;
}

// ---------------------------------------------------------------------------
// LinkState

std::string to_string(const LinkState& state) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  struct Visitor {
    // A local struct cannot capture, so it holds a reference to the quoting lambda, which outlives
    // the visit.
    decltype(quoted)& q;
    std::string operator()(const LinkState::Candidates& c) const {
      std::string out = "Candidates([";
      for (std::size_t i = 0; i < c.addresses.size(); ++i) out += (i ? ", " : "") + q(c.addresses[i]);
      return out + "])";
    }
    std::string operator()(const LinkState::Handshaking& h) const { return "Handshaking(" + h.from.to_string() + ")"; }
    std::string operator()(const LinkState::RelayFallback& r) const { return "RelayFallback(" + q(r.relays) + ")"; }
    std::string operator()(const LinkState::Established& e) const {
      return std::string("Established(") + (e.route == LinkRoute::Relay ? "Relay" : "Direct") + ", " +
             e.peer.to_string() + ")";
    }
    std::string operator()(const LinkState::Failed& f) const { return "Failed(" + q(f.message) + ")"; }
    std::string operator()(const LinkState::AwaitingAnswer& a) const {
      return "AwaitingAnswer(" + std::to_string(a.seconds) + ")";
    }
  };
  return std::visit(Visitor{quoted}, state.value);
}

void log_link_state(LinkState state) { base::diag("link " + to_string(state)); }

// ---------------------------------------------------------------------------
// establish_link

namespace {

std::mutex g_mesh_starter_mutex;
// Every engine carries its sessions over the mesh link unless TR_LINK_MESH
// (or a caller's LinkEnv) switches it off.
MeshLinkStarter g_mesh_starter = &start_mesh_media_link;

// Returns a copy, so the starter runs without the lock and can be replaced meanwhile.
MeshLinkStarter mesh_starter() {
  std::lock_guard lock(g_mesh_starter_mutex);
  return g_mesh_starter;
}

constexpr std::uint64_t kDirectHeadStartUs = 250'000;
constexpr std::uint64_t kRoundPeriodUs = 250'000;
// Until the peer is heard the host's rounds come twice as far apart each
// time, up to this: an offer names the addresses, and a viewer that is there
// answers the first hellos (or has sent its own already), so an offer naming
// someone else's address brings that address a few datagrams, not a stream.
constexpr std::uint64_t kUnheardRoundPeriodMaxUs = 1'000'000;
constexpr long kHandshakeReceiveWaitUs = 50'000;
constexpr std::size_t kHandshakeBuffer = 2048;
// A repeated hello is answered at most this often per source address.
constexpr std::uint64_t kHelloAnswerGapUs = 200'000;

constexpr const char* kRelayOnlyWithoutRelay = "Relay-only mode, but the rendezvous server advertised no relay.";
constexpr const char* kNoAnswerThroughRelay =
    "No answer from the other device through the relay. It may have gone offline.";
constexpr const char* kNoAnswerFromPerson = "The person at the other computer did not answer in time.";
constexpr const char* kNoDirectNoRelay =
    "Could not reach the other device directly (firewall or NAT) and no relay is available.";

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Wiping in the destructor covers every way out of the handshake, early returns included.
struct WipedSecret {
  transport::X25519Key bytes{};
  ~WipedSecret() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Keeps references to the parameters and the observer, so it must not outlive the call that made
// it.
class Handshake {
 public:
  Handshake(Fd& socket, const LinkParams& params, const LinkObserver& observer)
      : fd_(socket.get()), p_(params), observer_(observer) {}

  base::Result<LinkHandle, std::string> run(Fd socket);

 private:
  void emit(LinkState s) {
    if (observer_) observer_(std::move(s));
  }
  // The result is ignored because hellos and confirms are sent again in later rounds.
  void send(const SocketAddr& to, base::ByteView datagram) { (void)send_to(fd_, to, datagram); }
  base::Result<LinkHandle, std::string> fail(std::string message) {
    emit(LinkState{LinkState::Failed{message}});
    return base::Err{std::move(message)};
  }

  int fd_;
  const LinkParams& p_;
  const LinkObserver& observer_;
};

// Owns the socket from here on, while the loop uses the descriptor number noted by the
// constructor. That number stays valid until the socket is moved into a link start.
base::Result<LinkHandle, std::string> Handshake::run(Fd socket) {
  bool use_mesh = mesh_enabled(p_.env.mesh);

  // A receive gives up after 50 ms, so cancelling, deadlines and rounds are looked at even when
  // nothing arrives.
  timeval wait{0, kHandshakeReceiveWaitUs};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    return base::Err{io_failure_from_errno(errno).text};

  WipedSecret secret;
  if (::getentropy(secret.bytes.data(), secret.bytes.size()) != 0) return base::Err{std::string("OS RNG unavailable")};

  // Deriving keys consumes a handshake state, so a new one is built for each hello to be checked.
  // All come from the same secret, so they still fit the hello already sent. The passed copy is
  // wiped at once.
  auto build = [&]() {
    transport::X25519Key copy = secret.bytes;
    auto state =
        transport::build_hello(p_.relay_token, *p_.device_key, p_.session_id, p_.peer_public_key, p_.role, copy);
    sodium_memzero(copy.data(), copy.size());
    return state;
  };
  auto first = build();
  if (!first) return base::Err{first.error().message()};
  const base::Bytes our_hello = first->hello();

  std::vector<SocketAddr> relays;
  if (p_.primary_relay) relays.push_back(*p_.primary_relay);
  relays.insert(relays.end(), p_.other_relays.begin(), p_.other_relays.end());

  std::vector<SocketAddr> direct;
  bool relay_allowed = false;
  if (p_.mode == LinkMode::Relay) {
    if (relays.empty()) return fail(kRelayOnlyWithoutRelay);
    relay_allowed = true;
  } else {
    // With hold_direct the list stays empty, so no hello goes to a direct address.
    if (!p_.env.hold_direct) direct = p_.candidates;
    relay_allowed = !relays.empty() && p_.mode != LinkMode::Direct;
    LinkState::Candidates c;
    for (const auto& a : direct) c.addresses.push_back(a.to_string());
    emit(LinkState{std::move(c)});
  }

  const std::uint64_t start = base::monotonic_us();
  // Direct addresses get 250 ms before the relays join in. With none to try, the relay phase can
  // begin on the first pass.
  const std::uint64_t direct_deadline = direct.empty() ? start : start + kDirectHeadStartUs;
  const std::uint64_t overall_deadline = start + p_.overall_timeout_us;
  AnswerWait answer(p_.answer_wait_cap_us, p_.asking_grace_us);
  std::uint64_t next_round = start;
  std::uint64_t round_period = kRoundPeriodUs;
  bool relay_phase = false;
  bool relay_bound = false;
  // Whether anything of the peer's for this session came (a good hello, a
  // signed signal or refusal): what tells a silent peer from a blocked path.
  bool peer_heard = false;
  // Empty until a hello of the peer has been verified; much of the loop below depends on that.
  std::optional<transport::SessionKeys> keys;
  std::array<std::uint8_t, transport::KeyConfirm::kSize> our_confirm{};
  // Time of the last hello answer for each source address and port.
  std::map<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>, std::uint64_t> hello_answered;
  std::array<std::uint8_t, kHandshakeBuffer> buffer{};

  for (;;) {
    if (p_.keep_going && !p_.keep_going->load(std::memory_order_acquire)) return fail(std::string(kLinkCancelledText));
    std::uint64_t now = base::monotonic_us();
    // The later deadline counts, so a peer that signals it is waiting for a person can extend the
    // handshake past the overall limit.
    if (now >= std::max(overall_deadline, answer.deadline())) {
      // The most specific cause comes first: a person who did not answer, then the relay, then the
      // direct paths.
      if (answer.awaited()) return fail(kNoAnswerFromPerson);
      if (relay_phase) return fail(kNoAnswerThroughRelay);
      return fail(peer_heard ? std::string(kNoDirectNoRelay) : std::string(kPeerStoppedAnsweringText));
    }
    // This shorter limit stops applying once keys exist or the peer has said an answer is awaited.
    if (p_.silence_limit_us > 0 && !keys && !answer.awaited() && now >= start + p_.silence_limit_us)
      return fail(std::string(kPeerSilentText));
    if (relay_allowed && !relay_phase && now >= direct_deadline) {
      relay_phase = true;
      std::string texts;
      for (std::size_t i = 0; i < relays.size(); ++i) texts += (i ? "," : "") + relays[i].to_string();
      emit(LinkState{LinkState::RelayFallback{texts}});
    }
    if (now >= next_round) {
      // Starting from 0, an unheard viewer gets the host's rounds at 0, 250, 750, 1750 and 2750
      // ms. The step is added before it is doubled, so the first gap is still 250 ms. The viewer's
      // own rounds stay 250 ms apart.
      next_round += round_period;
      round_period = p_.role == transport::kRoleHost && !keys ? std::min(round_period * 2, kUnheardRoundPeriodMaxUs)
                                                              : kRoundPeriodUs;
      // Direct addresses stay in the round after the relays join, so a direct path can still win.
      std::vector<SocketAddr> targets = direct;
      if (relay_phase) {
        // The bind goes to every relay in each round until a Bound acknowledgement has come from
        // one of them.
        if (!relay_bound) {
          auto bind = rdv_client::relay_bind_message(p_.relay_token, *p_.device_key, p_.timestamp ? p_.timestamp() : 0);
          for (const auto& r : relays) send(r, bind);
        }
        targets.insert(targets.end(), relays.begin(), relays.end());
      }
      for (const auto& t : targets) {
        send(t, our_hello);
        // The confirm is repeated with the hello, because either one may have been lost.
        if (keys) send(t, our_confirm);
      }
    }

    sockaddr_storage from_storage{};
    socklen_t from_len = sizeof from_storage;
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from_storage), &from_len);
    // With MSG_TRUNC the call returns the datagram's full length, so one too big for the buffer is
    // dropped instead of being read cut off. A timeout also ends up here.
    if (n < 0 || static_cast<std::size_t>(n) > buffer.size()) continue;
    auto source = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from_storage), from_len);
    if (!source) continue;
    // A socket for both families may report IPv4 senders in mapped form; unmapping lets them
    // compare equal to the stored addresses.
    SocketAddr from = source->unmapped();
    base::ByteView d(buffer.data(), static_cast<std::size_t>(n));

    if (p_.env.debug) {
      std::string magic(reinterpret_cast<const char*>(d.data()), std::min<std::size_t>(4, d.size()));
      base::diag_with_prefix("", "link: " + std::to_string(d.size()) + " B from " + from.to_string() + " magic \"" +
                                     base::utf8_lossy(magic) + "\"");
    }

    // An acknowledgement counts only if it comes from a known relay address.
    if (contains(relays, from) && d.size() == kRelayAckSize && has_magic(d, kRelayAckMagic)) {
      if (parse_relay_ack(d) == RelayAck::Bound) relay_bound = true;
      continue;
    }
    if (d.size() < 4) continue;

    if (has_magic(d, transport::KeyExchangeHello::kMagic)) {
      if (!keys) {
        auto state = build();
        if (!state) continue;
        auto peer = transport::verify_hello(*state, d);
        if (!peer) {
          if (p_.env.debug)
            base::diag_with_prefix("", "link: hello from " + from.to_string() + " refused: " + peer.error().message());
          continue;
        }
        peer_heard = true;
        // Asked after the hello has been verified and before keys are derived, so a refused peer
        // gets no session. The refusal is sent several times with a pause, since a single datagram
        // may be lost.
        if (p_.admit_peer) {
          if (auto reason = p_.admit_peer()) {
            SessionIdBytes id{};
            std::copy(p_.session_id.begin(), p_.session_id.end(), id.begin());
            const base::Bytes deny = encode_session_deny(*p_.device_key, id, *reason);
            for (int pass = 0; pass < kDenySends; ++pass) {
              if (pass > 0) std::this_thread::sleep_for(kDenyRepeatGap);
              send(from, deny);
            }
            return fail(refusal_message(*reason));
          }
        }
        // Done once per handshake: later hellos take the branch below, so the keys stay the same.
        keys = transport::derive_session_keys(std::move(*state), d, peer->shared_secret);
        our_confirm = transport::build_key_confirm(*keys);
        // Counts the answer sent below, so a repeat from this source within 200 ms is not answered
        // again.
        hello_answered[{from.ip, from.port}] = now;
        emit(LinkState{LinkState::Handshaking{from}});
        send(from, our_hello);
        send(from, our_confirm);
      } else if (is_hello_for_session(d, our_hello)) {
        // Only a whole hello of this session, and not too often per source:
        // otherwise a forged short "TRK1" would make us send ~300 bytes to
        // whatever address it claims to come from.
        auto& last = hello_answered[{from.ip, from.port}];
        if (last == 0 || now - last >= kHelloAnswerGapUs) {
          last = now;
          send(from, our_hello);
          send(from, our_confirm);
        }
      }
      continue;
    }
    if (has_magic(d, std::array<std::uint8_t, 4>{'T', 'R', 'A', '2'})) {
      auto signal = verify_session_asking(d, p_.session_id, p_.peer_public_key);
      if (!signal) continue;
      peer_heard = true;
      // Read before heard() can change it, so the observer is told of the waiting only once
      // although the signal may repeat.
      const bool first = !answer.awaited();
      if (answer.heard(*signal, now) && first) emit(LinkState{LinkState::AwaitingAnswer{signal->seconds}});
      continue;
    }
    if (has_magic(d, std::array<std::uint8_t, 4>{'T', 'R', 'D', 'N'})) {
      // Only a refusal that verifies for this session with the peer's key ends the handshake;
      // others are ignored.
      auto reason = verify_session_deny(d, p_.session_id, p_.peer_public_key);
      if (!reason) continue;
      return fail(refusal_message(*reason));
    }
    if (has_magic(d, transport::KeyConfirm::kMagic)) {
      // A confirm that does not count is dropped without an answer. A peer running this same loop
      // repeats its confirm in each round, so a lost one comes again.
      if (!transport::key_confirm_counts(keys, d)) continue;
      // Sent once more before leaving the loop, because the peer may still be missing it.
      send(from, our_confirm);
      bool via_relay = contains(relays, from);
      emit(LinkState{LinkState::Established{via_relay ? LinkRoute::Relay : LinkRoute::Direct, from}});

      std::vector<SocketAddr> handed_candidates;
      // Other addresses are handed on only in Auto mode; the forced modes pass an empty list.
      if (p_.mode == LinkMode::Auto) handed_candidates = p_.candidates;
      base::Bytes confirm(our_confirm.begin(), our_confirm.end());
      // With the mesh switched off or an empty starter installed, the single-path link thread is
      // used.
      auto starter = use_mesh ? mesh_starter() : MeshLinkStarter{};
      if (starter) {
        MeshLinkStart m{.socket = std::move(socket),
                        .established = from,
                        .role = p_.role,
                        .keys = keys->traffic,
                        .hello = our_hello,
                        .key_confirm = std::move(confirm),
                        .candidates = std::move(handed_candidates)};
        // Direct mode keeps the relay addresses from the mesh link.
        if (p_.mode != LinkMode::Direct) {
          m.primary_relay = p_.primary_relay;
          m.other_relays = p_.other_relays;
        }
        if (!relays.empty())
          m.relay_bind =
              rdv_client::relay_bind_message(p_.relay_token, *p_.device_key, p_.timestamp ? p_.timestamp() : 0);
        return starter(std::move(m));
      }
      return start_link_thread(LinkStart{.socket = std::move(socket),
                                         .remote = from,
                                         .is_relay = via_relay,
                                         .role = p_.role,
                                         .keys = keys->traffic,
                                         .hello = our_hello,
                                         .key_confirm = std::move(confirm),
                                         .primary_relay = p_.primary_relay,
                                         .candidates = std::move(handed_candidates),
                                         .debug = p_.env.debug});
    }
  }
}

}  // namespace

// Affects later handshakes only, since each takes its copy of the starter when it finishes.
void set_mesh_link_starter(MeshLinkStarter starter) {
  std::lock_guard lock(g_mesh_starter_mutex);
  g_mesh_starter = std::move(starter);
}

base::Result<LinkHandle, std::string> establish_link(SessionSocket socket, const LinkParams& params,
                                                     const LinkObserver& observer) {
  // The handshake dereferences this pointer, so it is checked before anything is sent.
  if (params.device_key == nullptr) return base::Err{std::string("link parameters carry no device key")};
  // Must be built before the next line moves the socket, because the constructor reads the
  // descriptor from it.
  Handshake handshake(socket.socket, params, observer);
  return handshake.run(std::move(socket.socket));
}

}  // namespace tr::link
