#pragma once
// For tests of the session threads: two real single-path links joined over
// loopback UDP with fixed keys, without a rendezvous service or handshake.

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

}  // namespace tr::link
