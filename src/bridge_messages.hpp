#pragma once
// The messages a page sends the bridge, read strictly: the body of
// POST /invoke ({"cmd":"<name>","args":{...}}), the first text frame of its
// WebSocket ({"key":"<key>","window":"<label>"}), and the binary frames by
// which it then says it took a channel's message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::app {

struct InvokeBody {
  std::string command;
  std::string args_json;  // a JSON object; "{}" when absent or null
};
// The error is the plain-text reason of the 400 answer. The text is taken:
// the arguments are cut from it in place.
base::Result<InvokeBody, std::string> parse_invoke_body(std::string text);

struct SocketHello {
  std::string key;
  std::string window;
};
base::Result<SocketHello, std::string> parse_socket_hello(std::string_view text);

// "The page took a message of `bytes` bytes on channel `channel`": 8 bytes,
// the channel id and the message's length (its 4-byte channel id included),
// both u32 little-endian. Anything else is not one.
struct ChannelTook {
  std::uint32_t channel = 0;
  std::uint32_t bytes = 0;
};
std::optional<ChannelTook> parse_channel_took(std::span<const std::uint8_t> message);

// Window labels: 1 to 128 printable ASCII characters, no blank.
bool valid_window_label(std::string_view label);

}  // namespace tr::app
