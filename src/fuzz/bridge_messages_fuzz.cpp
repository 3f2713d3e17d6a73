// The bridge's page messages: invoke bodies, socket hellos and took-messages from any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge_messages.hpp"
#include "tr/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The body is cut in place, never read into a tree: what reaches a command
  // is what the whole text, read as one, says.
  auto body = tr::app::parse_invoke_body(std::string(text));
  auto whole = tr::base::parse_json(text);
  const bool readable = whole && whole->is_object() && whole->contains("cmd") && (*whole)["cmd"].is_string() &&
                        !(*whole)["cmd"].get_ref<const std::string&>().empty() &&
                        (!whole->contains("args") || (*whole)["args"].is_object() || (*whole)["args"].is_null());
  if (static_cast<bool>(body) != readable) __builtin_trap();
  if (body) {
    if (body->command != (*whole)["cmd"].get<std::string>()) __builtin_trap();
    auto args = tr::base::parse_json(body->args_json);
    if (!args || !args->is_object()) __builtin_trap();
    if ((*whole)["args"].is_object() && *args != (*whole)["args"]) __builtin_trap();
  }
  if (auto hello = tr::app::parse_socket_hello(text)) {
    if (!tr::app::valid_window_label(hello->window)) __builtin_trap();
  }
  // Only an 8-byte frame says the page took a message.
  if (tr::app::parse_channel_took({data, size}).has_value() != (size == 8)) __builtin_trap();
  return 0;
}
