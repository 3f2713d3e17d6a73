// The baseline file is read back from disk, where anything may have been
// written; reading must refuse cleanly and a written baseline must read back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/files/sync_baseline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = tr::files::read_baseline_text(text, "k");
  if (b.ok()) {
    auto again = tr::files::read_baseline_text(tr::files::write_baseline_text("k", *b), "k");
    if (!again.ok() || *again != *b) __builtin_trap();
  }
  return 0;
}
