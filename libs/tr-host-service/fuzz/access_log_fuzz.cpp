// The access log's reader: one line as an entry (accepted entries re-written
// and read back unchanged) and the whole-file verification over the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tr/host_service/access_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::host_service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = parse_access_entry(text)) {
    auto back = parse_access_entry(write_access_entry(*e));
    if (!back || !(*back == *e)) std::abort();
    (void)access_entry_hash(*e);
  }
  static const int fd = ::memfd_create("access-log-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto head = open_access_log("/proc/self/fd/" + std::to_string(fd));
  if (head && head->last_hash.size() != 64) std::abort();
  return 0;
}
