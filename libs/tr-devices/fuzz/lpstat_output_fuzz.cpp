// What lpstat and lp print, split into the three lpstat answers, and a job
// title; every kept printer name must be one lp may be given.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/devices/printing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t a = text.find('\0');
  const std::string_view e = text.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view{} : text.substr(a + 1);
  const std::size_t b = rest.find('\0');
  const std::string_view d = rest.substr(0, b);
  const std::string_view lp = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);
  for (const auto& p : tr::devices::parse_printers(e, d, lp)) {
    if (!tr::devices::valid_printer_name(p.name)) __builtin_trap();
  }
  (void)tr::devices::job_id_from(text);
  (void)tr::devices::lp_title(text);
  return 0;
}
