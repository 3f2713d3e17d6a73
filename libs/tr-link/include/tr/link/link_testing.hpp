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
// receiving threads, for links started from now on (1 by default; 0: the
// sending and receiving threads do all of it). Benchmarks compare the two.
void set_link_crypto_helpers(std::size_t helpers);
inline constexpr std::size_t kLinkCryptoHelpersDefault = 1;

}  // namespace tr::link
