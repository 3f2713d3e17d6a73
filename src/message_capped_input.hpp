#pragma once
// A WebSocket connection's incoming byte stream with every message capped:
// the read that brings a message over `limit` bytes (all its frames
// together) fails with "message too big" before the message is held, and
// the connection then ends. Pollable when `base` is, as libsoup's WebSocket
// connection needs.

#include <gio/gio.h>

#include <cstdint>

namespace tr::app {

// A new reference; holds one on `base` and closes it with itself.
GInputStream* message_capped_input_new(GInputStream* base, std::uint64_t limit);

}  // namespace tr::app
