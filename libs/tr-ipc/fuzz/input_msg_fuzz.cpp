// Arbitrary text as the `events` argument of session_input: read strictly,
// never crashing; every event read back must carry a known action.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/ipc/session_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = tr::base::parse_json(text);
  if (!json) return 0;
  auto events = tr::ipc::read_input_msgs(*json);
  if (!events) return 0;
  if (events->size() != json->size()) std::abort();
  for (const auto& e : *events)
    if (e.action.valueless_by_exception()) std::abort();
  return 0;
}
