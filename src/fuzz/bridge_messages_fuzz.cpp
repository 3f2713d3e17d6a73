// The bridge's page messages: invoke bodies, socket hellos and took-messages from any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge_messages.hpp"
#include "tr/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto body = tr::app::parse_invoke_body(text)) {
    // What reaches a command is a non-empty name and an object.
    if (body->command.empty()) __builtin_trap();
    auto args = tr::base::parse_json(body->args_json);
    if (!args || !args->is_object()) __builtin_trap();
  }
  if (auto hello = tr::app::parse_socket_hello(text)) {
    if (!tr::app::valid_window_label(hello->window)) __builtin_trap();
  }
  // Only an 8-byte frame says the page took a message.
  if (tr::app::parse_channel_took({data, size}).has_value() != (size == 8)) __builtin_trap();
  return 0;
}
