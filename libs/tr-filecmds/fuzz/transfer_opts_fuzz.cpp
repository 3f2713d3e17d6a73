// The readers of the transfer commands' arguments on any JSON text: no crash,
// and options that were read once read back the same from their array form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/filecmds/transfer_commands.hpp"
#include "tr/files/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  (void)tr::filecmds::read_transfer_direction(*json);
  auto opts = tr::filecmds::read_transfer_opts(*json);
  if (!opts || !*opts) return 0;
  const auto& o = **opts;
  tr::base::Json again =
      tr::base::Json::array({o.chunk_size, o.lanes, tr::files::wire_name(o.conflict), o.delta,
                             tr::files::wire_name(o.verify), o.max_retries, o.reconnect_secs, o.cdc});
  auto back = tr::filecmds::read_transfer_opts(again);
  if (!back || !*back || !(**back == o)) __builtin_trap();
  return 0;
}
