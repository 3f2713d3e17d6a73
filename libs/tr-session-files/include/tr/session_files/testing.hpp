#pragma once
// A HandoffStream over memory: reads come from `input` (then end of stream),
// writes go to `output`; `fail_writes` makes every write fail.

#include <algorithm>
#include <string>

#include "tr/cliphandoff/messages.hpp"

namespace tr::cliphandoff::testing {

class MemStream final : public HandoffStream {
 public:
  explicit MemStream(base::Bytes in = {}) : input(std::move(in)) {}

  base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), input.size() - pos);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    return n;
  }
  base::Result<std::size_t, IoError> write(base::ByteView bytes) override {
    if (fail_writes) return base::Err{IoError(stream::IoErrorKind::BrokenPipe, "stream shut down")};
    output.insert(output.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::string output_text() const { return std::string(output.begin(), output.end()); }

  base::Bytes input;
  std::size_t pos = 0;
  base::Bytes output;
  bool fail_writes = false;
};

inline base::Bytes frame_of(std::string_view body) {
  base::Bytes b;
  auto n = static_cast<std::uint32_t>(body.size());
  b.push_back(static_cast<std::uint8_t>(n >> 24));
  b.push_back(static_cast<std::uint8_t>(n >> 16));
  b.push_back(static_cast<std::uint8_t>(n >> 8));
  b.push_back(static_cast<std::uint8_t>(n));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

}  // namespace tr::cliphandoff::testing
