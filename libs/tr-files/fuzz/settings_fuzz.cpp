// files.json as start-up reads it: any text either reads or fails cleanly, and
// whatever reads writes back to a text that reads to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/files/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tr::files::read_files_settings(text);
  if (!read) return 0;
  const std::string written = tr::files::files_settings_text(*read);
  auto again = tr::files::read_files_settings(written);
  if (!again || tr::files::files_settings_text(*again) != written) std::abort();
  return 0;
}
