// The release feed, its dates and versions, minisign files and what a
// signature's trusted comment names.
#include <cstdint>
#include <string_view>

#include "tr/shell/minisign.hpp"
#include "tr/shell/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Signature and comment are reached here only through a feed that parses; the calls after this
  // block give the raw input to the same parsers directly.
  if (auto release = tr::shell::parse_update_feed(text, tr::shell::kUpdatePlatform)) {
    (void)tr::shell::version_newer(release->version, "0.1.1");
    if (auto signature = tr::shell::parse_minisign_signature(release->signature))
      (void)tr::shell::parse_signed_release(signature->trusted_comment);
  }
  (void)tr::shell::render_release_date(text);
  (void)tr::shell::version_newer(text, "0.1.1");
  (void)tr::shell::parse_minisign_signature(text);
  (void)tr::shell::parse_minisign_public_key(text);
  (void)tr::shell::parse_signed_release(text);
  // Results are discarded throughout, so an input fails only by crashing or tripping a sanitizer.
  return 0;
}
