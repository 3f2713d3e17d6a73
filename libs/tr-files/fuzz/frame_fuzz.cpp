// Frames read back to back from arbitrary bytes, as a server connection reads
// them: the first under the limits of a connection that has not shown its
// token, the rest under the full limits. Whatever the headers announce, the
// reader may only hold about what actually arrived.
#include <algorithm>
#include <cstdint>

#include "tr/files/frame.hpp"

namespace {

class Input final : public tr::files::ByteStream {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  tr::files::IoResult read_exact(std::span<std::uint8_t> out) override {
    if (n_ - pos_ < out.size()) {
      pos_ = n_;
      return tr::base::Err{tr::files::FileIoError{tr::files::IoKind::UnexpectedEof, "unexpected end of file"}};
    }
    std::copy_n(d_ + pos_, out.size(), out.data());
    pos_ += out.size();
    return {};
  }
  tr::files::IoResult write_all(tr::base::ByteView) override { return {}; }
  tr::files::IoResult flush() override { return {}; }
  std::size_t consumed() const { return pos_; }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  tr::base::Bytes payload;
  for (int i = 0; i < 64; ++i) {
    const std::size_t before = in.consumed();
    auto m = tr::files::read_frame(in, payload, i == 0 ? tr::files::kHelloFrameLimits : tr::files::kFrameLimits);
    if (i == 0 && in.consumed() - before > 8 + tr::files::kHelloFrameLimits.json) __builtin_trap();
    if (payload.capacity() > std::max<std::size_t>(64 * 1024, 2 * in.consumed())) __builtin_trap();
    if (!m.ok() && m.error().kind != tr::files::IoKind::InvalidData) break;
    if (!m.ok() && m.error().text == "frame too large") break;
  }
  return 0;
}
