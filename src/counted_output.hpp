#pragma once
// A WebSocket connection's outgoing byte stream that reports how many bytes
// each write handed to the stream beneath it (the socket), so that the bridge
// knows what it queued and the socket has not taken yet. Pollable when
// `base` is, as libsoup's WebSocket connection needs.

#include <gio/gio.h>

#include <cstddef>
#include <functional>

namespace tr::app {

// A new reference; holds one on `base` and closes it with itself.
// `on_written` runs on the thread that writes, after every write that took
// bytes.
GOutputStream* counted_output_new(GOutputStream* base, std::function<void(std::size_t)> on_written);

}  // namespace tr::app
