// The stream request and display id as the front end sends them, then the
// fit of whatever was read against a display made of the remaining bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tr/display/display_list.hpp"
#include "tr/display/stream_fit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tr::display::parse_display_id(text);
  auto json = tr::base::parse_json(text);
  if (!json) return 0;
  auto request = tr::display::parse_stream_request(*json);
  if (!request) return 0;
  tr::display::RawDisplay raw;
  raw.number = 1;
  double w = 0, h = 0, hz = 0;
  std::uint32_t pw = 0, ph = 0;
  if (size >= 32) {
    std::memcpy(&w, data, 8);
    std::memcpy(&h, data + 8, 8);
    std::memcpy(&hz, data + 16, 8);
    std::memcpy(&pw, data + 24, 4);
    std::memcpy(&ph, data + 28, 4);
  }
  raw.bounds = {0, 0, w, h};
  raw.current = tr::display::DisplayMode{hz, pw, ph, pw, ph};
  const auto info = tr::display::describe_display(raw, 1u);
  const auto fit = tr::display::fit_stream(info, *request, tr::display::EncoderLimits{});
  if (fit.width < 2 || fit.height < 2 || (fit.width & 1) || (fit.height & 1)) __builtin_trap();
  (void)tr::base::dump_json(tr::display::stream_fit_json(fit));
  return 0;
}
