// The container reader on arbitrary file content. With the first byte odd the
// input follows a valid header sealed under the fuzzer's key, so the record
// walk (lengths, cut tails, authentication) is reached.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <unistd.h>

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
  auto reader = tr::record::read_container(fuzz_key(), content);
  if (!reader.ok()) return 0;
  std::uint64_t records = 0;
  for (;;) {
    auto r = reader->next();
    if (!r.ok() || !r->has_value()) break;
    if ((*r)->index != records++) std::abort();
  }
  if (reader->trailing_bytes() > content.size()) std::abort();
  return 0;
}
