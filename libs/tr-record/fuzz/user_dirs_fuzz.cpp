// The user-dirs.dirs reader: any text gives nothing or a path that is the
// home folder, inside it, or absolute. The search's lower-case mapping takes
// any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/record/library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home("/home/u");
  if (auto dir = tr::record::user_dirs_entry(text, "XDG_VIDEOS_DIR", home); dir && !dir->is_absolute()) std::abort();
  (void)tr::record::lower_text(text);
  return 0;
}
