#include "bridge_messages.hpp"

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"

namespace tr::app {
namespace {
constexpr std::size_t kMaxLabelLength = 128;
}

std::optional<ChannelTook> parse_channel_took(std::span<const std::uint8_t> message) {
  if (message.size() != 8) return std::nullopt;
  return ChannelTook{base::get_u32le(message, 0), base::get_u32le(message, 4)};
}

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  for (unsigned char c : label)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

base::Result<InvokeBody, std::string> parse_invoke_body(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Err{"body is not JSON: " + parsed.error().text};
  if (!parsed->is_object()) return base::Err{std::string("body must be a JSON object")};
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return base::Err{std::string("body needs a command name in \"cmd\"")};
  InvokeBody body{cmd->get<std::string>(), "{}"};
  if (auto a = parsed->find("args"); a != parsed->end() && !a->is_null()) {
    if (!a->is_object()) return base::Err{std::string("\"args\" must be a JSON object")};
    body.args_json = base::dump_json(*a);
  }
  return body;
}

base::Result<SocketHello, std::string> parse_socket_hello(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return base::Err{std::string("not a JSON object")};
  auto k = parsed->find("key");
  auto w = parsed->find("window");
  if (k == parsed->end() || !k->is_string() || w == parsed->end() || !w->is_string())
    return base::Err{std::string("needs \"key\" and \"window\" texts")};
  SocketHello hello{k->get<std::string>(), w->get<std::string>()};
  if (!valid_window_label(hello.window)) return base::Err{std::string("invalid window label")};
  return hello;
}

}  // namespace tr::app
