#pragma once
// For tests of the session threads: two real single-path links joined over
// loopback UDP with fixed keys, without a rendezvous service or handshake.

#include <cstddef>
#include <string>

#include "tr/base/result.hpp"
#include "tr/link/media_link.hpp"

namespace tr::link {

struct LinkPair {
  LinkHandle host;        // role 0
  LinkHandle controller;  // role 1
};

// Both links run their link threads; each sends to the other's socket on
// 127.0.0.1. Dropping both handles tears both down.
base::Result<LinkPair, std::string> make_loopback_link_pair();

// The same over two mesh links (the carrier sessions use by default), each
// with the other's socket as its one direct path.
base::Result<LinkPair, std::string> make_loopback_mesh_pair();

// The fixed keys of make_loopback_link_pair.
transport::TrafficKeys loopback_test_keys();

// Helper threads that share a link's sealing and opening with its sending and
// receiving threads, for links started from now on (0: the sending and
// receiving threads do all of it). Unless set here, a link gets
// kLinkCryptoHelpersDefault when the process may run on at least
// kMinCpusForCryptoHelpers CPUs and none on fewer: a link's receiving thread
// and stream pump, its senders and the streams' readers and writers already
// fill two cores, and a helper that gets no core of its own only adds
// wake-ups. Tests fix the number to reach the helpers' paths; benchmarks
// compare.
void set_link_crypto_helpers(std::size_t helpers);
// Back to choosing by the CPUs.
void choose_link_crypto_helpers_by_cpus();
inline constexpr std::size_t kLinkCryptoHelpersDefault = 1;
inline constexpr std::size_t kMinCpusForCryptoHelpers = 4;

}  // namespace tr::link
