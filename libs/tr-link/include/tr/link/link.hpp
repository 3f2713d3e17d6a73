#pragma once
// Link set-up: the rendezvous offer becomes LinkParams, the handshake runs on
// the session socket (directly, or through a relay after a short head start),
// and the confirmed link is handed to its link thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/rdv_client/records.hpp"
#include "tr/transport/crypto.hpp"

namespace tr::link {

inline constexpr std::size_t kRelayTokenSize = 138;

enum class LinkMode : std::uint8_t { Auto = 0, Direct = 1, Relay = 2 };

// The environment switches of link set-up, read once per link. Tests build
// them directly instead of touching the environment.
struct LinkEnv {
  std::optional<std::string> link;  // TR_LINK
  bool loopback = false;            // TR_LINK_LOOPBACK
  bool hold_direct = false;         // TR_LINK_HOLD_DIRECT
  bool no_vpn = false;              // TR_LINK_NO_VPN
  bool debug = false;               // TR_LINK_DEBUG
  std::optional<std::string> mesh;  // TR_LINK_MESH

  static LinkEnv from_environment();
};

LinkMode link_mode_from(const std::optional<std::string>& tr_link);
// The mesh is on unless the value, trimmed and lower-cased, is 0, no, off or false.
bool mesh_enabled(const std::optional<std::string>& tr_link_mesh);

// After a host's "still asking" signal the handshake waits the seconds it
// names and this grace more: the signal repeats every second while the
// prompt is up, so a lost one or two do not matter. However long the host
// says its prompt waits, and however often it says so, the wait for its
// person ends kMaxAskingWaitS after its first signal (and the grace).
inline constexpr std::uint64_t kAskingGraceUs = 3'000'000;
inline constexpr std::uint64_t kMaxAskingWaitS = 120;

// What a handshake stopped by its caller answers.
inline constexpr std::string_view kLinkCancelledText = "The connection was cancelled.";
// The handshake gave up because the peer had said nothing of this session
// within LinkParams::silence_limit_us (only with that limit set).
inline constexpr std::string_view kPeerSilentText = "The other device has not answered this session yet.";
// The handshake's time ran out and nothing of the peer's for this session
// (its hello, that it asks its person, a refusal) ever came: the peer was
// given to us with its addresses, so it was there, and now says nothing (a
// stopped or frozen program, a computer gone from its network). A firewall
// or NAT is named only when the peer was heard and the link still did not
// form.
inline constexpr std::string_view kPeerStoppedAnsweringText =
    "The other computer stopped answering. It may be stopped or have lost its network.";

struct LinkParams {
  base::Bytes relay_token;             // 138 bytes; also our hello's identity
  std::vector<SocketAddr> candidates;  // the peer's direct candidates, in order
  std::vector<SocketAddr> other_relays;
  std::optional<SocketAddr> primary_relay;
  const rdv_client::DeviceKey* device_key = nullptr;
  std::function<std::uint64_t()> timestamp;  // signed-request timestamps, one per RelayBind
  transport::SessionId session_id{};
  rdv_client::PublicKey peer_public_key{};
  std::uint8_t role = transport::kRoleHost;  // 0 host, 1 controller
  LinkMode mode = LinkMode::Auto;
  // Not from the offer: the switches read from the environment, and the
  // establishment's time limits (tests shorten the overall one).
  LinkEnv env;
  std::uint64_t overall_timeout_us = 10'000'000;
  std::uint64_t answer_wait_cap_us = kMaxAskingWaitS * 1'000'000;
  std::uint64_t asking_grace_us = kAskingGraceUs;
  // Above 0: gives up (kPeerSilentText) when by then no word of the peer's
  // for this session (its hello, that it asks its person, a refusal) came.
  std::uint64_t silence_limit_us = 0;
  // When set, the handshake gives up (kLinkCancelledText) within one receive
  // wait of this turning false.
  std::shared_ptr<const std::atomic<bool>> keep_going;
  // Asked once, when the peer's first valid hello arrives and before this
  // side confirms anything: a reason code turns the peer away after all (its
  // signed refusal is sent to the peer) and the handshake fails with the
  // code's sentence (refusal_message).
  std::function<std::optional<std::string>()> admit_peer;
};

// What prepare_link keeps of the peer's candidates: at most this many
// distinct ones of the offer, and the peer's observed address with the ports
// of at most kMaxObservedCandidates of them (a peer's own list has one port).
inline constexpr std::size_t kMaxPeerCandidates = 8;
inline constexpr std::size_t kMaxObservedCandidates = 2;
inline constexpr std::uint16_t kLowestPeerPort = 1024;
// An address a peer's session socket could have: unicast, outside loopback,
// "this network", link-local, multicast and broadcast, on a port the system
// hands out (1024 and up). IPv4-mapped addresses are judged as IPv4.
bool sensible_peer_address(const SocketAddr& address);

// Resolves relay texts ("host:port") to addresses: first address of each,
// unresolvable and repeated ones skipped.
std::vector<SocketAddr> resolve_relay_addresses(const rdv_client::SessionOffer& offer);

// Reads the environment switches.
base::Result<LinkParams, std::string> prepare_link(const rdv_client::DeviceKey& device_key, std::uint8_t role,
                                                   const rdv_client::SessionOffer& offer,
                                                   std::function<std::uint64_t()> timestamp);
// The same with the switches given.
base::Result<LinkParams, std::string> prepare_link(const rdv_client::DeviceKey& device_key, std::uint8_t role,
                                                   const rdv_client::SessionOffer& offer,
                                                   std::function<std::uint64_t()> timestamp, const LinkEnv& env);

enum class LinkRoute : std::uint8_t { Direct, Relay };

struct LinkState {
  struct Candidates {
    std::vector<std::string> addresses;
  };
  struct Handshaking {
    SocketAddr from;
  };
  struct RelayFallback {
    std::string relays;
  };
  struct Established {
    LinkRoute route = LinkRoute::Direct;
    SocketAddr peer;
  };
  struct Failed {
    std::string message;
  };
  // The host asks its person; the handshake now waits as long as the host
  // says its prompt still waits.
  struct AwaitingAnswer {
    std::uint32_t seconds = 0;
  };
  std::variant<Candidates, Handshaking, RelayFallback, Established, Failed, AwaitingAnswer> value;
};

// The debug form: `Candidates(["a", "b"])`, `Established(Relay, 1.2.3.4:5)`.
std::string to_string(const LinkState& state);

using LinkObserver = std::function<void(LinkState)>;
// Writes "tovak-remote: link <state>" to standard error.
void log_link_state(LinkState state);

// Runs the handshake on `socket` (consumed: closed on failure, handed to the
// link on success) and starts the link.
base::Result<LinkHandle, std::string> establish_link(SessionSocket socket, const LinkParams& params,
                                                     const LinkObserver& observer);

// What establish_link hands to the single-path link thread.
struct LinkStart {
  Fd socket;
  SocketAddr remote;
  bool is_relay = false;
  std::uint8_t role = transport::kRoleHost;
  transport::TrafficKeys keys;
  base::Bytes hello;
  base::Bytes key_confirm;
  std::optional<SocketAddr> primary_relay;
  std::vector<SocketAddr> candidates;
  bool debug = false;  // TR_LINK_DEBUG
};

// Prepares the socket, builds the MediaLink and starts "tr-eng-link".
base::Result<LinkHandle, std::string> start_link_thread(LinkStart start);

// Starts the mesh link over a confirmed handshake. The mesh link is the
// default; an empty starter makes establish_link run the single-path link.
struct MeshLinkStart {
  Fd socket;
  SocketAddr established;
  std::uint8_t role = transport::kRoleHost;
  transport::TrafficKeys keys;
  base::Bytes hello;
  base::Bytes key_confirm;
  std::optional<base::Bytes> relay_bind;
  std::optional<SocketAddr> primary_relay;
  std::vector<SocketAddr> other_relays;
  std::vector<SocketAddr> candidates;
};
using MeshLinkStarter = std::function<base::Result<LinkHandle, std::string>(MeshLinkStart)>;
void set_mesh_link_starter(MeshLinkStarter starter);

}  // namespace tr::link
