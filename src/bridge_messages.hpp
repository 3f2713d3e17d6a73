#pragma once
// The two messages a page sends the bridge, read strictly: the body of
// POST /invoke ({"cmd":"<name>","args":{...}}) and the first text frame of
// its WebSocket ({"key":"<key>","window":"<label>"}).

#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::app {

struct InvokeBody {
  std::string command;
  std::string args_json;  // a JSON object; "{}" when absent or null
};
// The error is the plain-text reason of the 400 answer.
base::Result<InvokeBody, std::string> parse_invoke_body(std::string_view text);

struct SocketHello {
  std::string key;
  std::string window;
};
base::Result<SocketHello, std::string> parse_socket_hello(std::string_view text);

// Window labels: 1 to 128 printable ASCII characters, no blank.
bool valid_window_label(std::string_view label);

}  // namespace tr::app
