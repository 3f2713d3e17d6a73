// Frames read back to back from arbitrary bytes, as a server connection would.
#include <algorithm>
#include <cstdint>

#include "tr/files/frame.hpp"

namespace {

class Input final : public tr::files::ByteStream {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  tr::files::IoResult read_exact(std::span<std::uint8_t> out) override {
    if (n_ - pos_ < out.size())
      return tr::base::Err{tr::files::FileIoError{tr::files::IoKind::UnexpectedEof, "unexpected end of file"}};
    std::copy_n(d_ + pos_, out.size(), out.data());
    pos_ += out.size();
    return {};
  }
  tr::files::IoResult write_all(tr::base::ByteView) override { return {}; }
  tr::files::IoResult flush() override { return {}; }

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
    auto m = tr::files::read_frame(in, payload);
    if (!m.ok() && m.error().kind != tr::files::IoKind::InvalidData) break;
    if (!m.ok() && m.error().text == "frame too large") break;
  }
  return 0;
}
