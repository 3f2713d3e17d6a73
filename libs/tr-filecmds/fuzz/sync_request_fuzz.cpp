// The sync preview's request reader on any JSON text: it answers a request or
// an error text, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/filecmds/sync_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto request = tr::filecmds::read_sync_request(*json);
  if (!request && request.error().empty()) __builtin_trap();
  return 0;
}
