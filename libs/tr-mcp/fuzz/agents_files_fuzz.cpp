// Session files and rules files come from another program's folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/mcp/agent_rules.hpp"
#include "tr/mcp/agents_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tr::mcp::parse_live_session(text);
  if (auto json = tr::base::parse_json(text)) {
    if (auto rules = tr::mcp::rules_from_json(*json)) {
      // Accepted rules must survive a round trip: their file text has to parse, be read as rules
      // again and compare equal. The trap turns a mismatch into a crash, so the fuzzer keeps the
      // input that caused it.
      auto again = tr::base::parse_json(tr::mcp::rules_file_text(*rules));
      if (!again || !tr::mcp::rules_from_json(*again) || *tr::mcp::rules_from_json(*again) != *rules) __builtin_trap();
    }
  }
  return 0;
}
