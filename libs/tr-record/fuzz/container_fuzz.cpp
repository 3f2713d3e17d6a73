// The container reader on arbitrary file content, in memory and from a file
// read a record at a time: both must give the same records, the same end and
// the same error. With the first byte odd the input follows a valid header
// sealed under the fuzzer's key, so the record walk (lengths, cut tails,
// authentication) is reached.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tr/record/container.hpp"

namespace {

using tr::record::SecretKey;

const SecretKey& fuzz_key() {
  static const SecretKey key = [] {
    std::array<std::uint8_t, 32> b{};
    b.fill(0x42);
    return SecretKey(b);
  }();
  return key;
}

// A real header: made once through the writer.
const tr::base::Bytes& valid_header() {
  static const tr::base::Bytes header = [] {
    char path[] = "/tmp/tr-record-fuzz-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd >= 0) ::close(fd);
    std::remove(path);
    tr::record::RecordingId id{};
    id.fill(7);
    tr::base::Bytes out;
    {
      auto w = tr::record::create_recording_file(path, fuzz_key(), id, tr::base::Json::object());
      if (!w.ok()) std::abort();
    }
    std::FILE* f = std::fopen(path, "rb");
    out.resize(tr::record::kHeaderSize);
    if (f == nullptr || std::fread(out.data(), 1, out.size(), f) != out.size()) std::abort();
    std::fclose(f);
    std::remove(path);
    return out;
  }();
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tr::base::Bytes content;
  if (size > 0 && (data[0] & 1)) {
    content = valid_header();
    content.insert(content.end(), data + 1, data + size);
  } else {
    content.assign(data, data + size);
  }
  // The same bytes as a file.
  static const int fd = ::memfd_create("tr-record-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
    std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto reader = tr::record::read_container(fuzz_key(), content);
  auto from_file = tr::record::open_container_file(fuzz_key(), path);
  if (reader.ok() != from_file.ok()) std::abort();
  if (!reader.ok()) {
    if (reader.error().message() != from_file.error().message()) std::abort();
    return 0;
  }
  if (from_file->size() != content.size()) std::abort();
  std::uint64_t records = 0;
  for (;;) {
    auto r = reader->next();
    auto f = from_file->next();
    if (r.ok() != f.ok()) std::abort();
    if (!r.ok()) {
      if (r.error().message() != f.error().message()) std::abort();
      break;
    }
    if (r->has_value() != f->has_value()) std::abort();
    if (!r->has_value()) break;
    if ((*r)->index != records++ || (*f)->index != (*r)->index || (*f)->kind != (*r)->kind ||
        (*f)->payload != (*r)->payload)
      std::abort();
  }
  if (reader->trailing_bytes() > content.size() || from_file->trailing_bytes() != reader->trailing_bytes())
    std::abort();
  return 0;
}
