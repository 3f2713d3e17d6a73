// The chunk log as part_open reads it on resume: a valid header followed by
// arbitrary bytes. Whatever it holds, the part opens, lists only well-formed
// hashes for existing chunks, and nothing is written beyond the part's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tr/files/partial_file.hpp"

namespace {

constexpr std::uint64_t kSize = 5 * 65536 + 7;

std::string g_dir;

void cleanup() {
  for (const char* n : {"/f.trpart", "/f.trpart.log"}) unlink((g_dir + n).c_str());
  rmdir(g_dir.c_str());
}

int folder() {
  static int fd = [] {
    char tmpl[] = "/tmp/tr-fuzz-chunklog-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    g_dir = d;
    std::atexit(cleanup);
    return open(d, O_RDONLY | O_DIRECTORY);
  }();
  return fd;
}

void put(const char* name, const std::string& bytes) {
  int fd = openat(folder(), name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool made = (put("f.trpart", std::string(kSize, '\0')), true);
  (void)made;
  put("f.trpart.log",
      "trpart1 " + std::to_string(kSize) + " 65536 7\n" + std::string(reinterpret_cast<const char*>(data), size));
  auto p = tr::files::part_open(folder(), "f", "k", kSize, 65536, 7, false);
  if (!p.ok()) std::abort();
  auto have = tr::files::part_have_list(**p);
  if (have.size() != 6) std::abort();
  for (const auto& h : have)
    if (h && h->size() != 64) std::abort();
  struct stat st {};
  if (fstatat(folder(), "f.trpart", &st, 0) != 0 || static_cast<std::uint64_t>(st.st_size) != kSize) std::abort();
  return 0;
}
