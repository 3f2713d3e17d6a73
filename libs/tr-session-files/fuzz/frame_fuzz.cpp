// Frames as a peer could send them on a session's file stream, read with
// the short reads a network stream gives: whatever reads must fit the limit
// and write back to the very bytes it came from.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tr/session_files/frame.hpp"
#include "tr/session_files/testing.hpp"

namespace {

using namespace tr::session_files;

class ShortReads final : public HandoffStream {
 public:
  ShortReads(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
  tr::base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    std::size_t n = std::min({out.size(), size_ - pos_, std::size_t{7}});
    std::copy_n(data_ + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  tr::base::Result<std::size_t, IoError> write(tr::base::ByteView bytes) override { return bytes.size(); }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ShortReads in(data, size);
  for (;;) {
    const std::size_t start = in.pos();
    auto frame = read_handoff_frame(in);
    if (!frame) return 0;
    if (frame->size() > kMaxFrameBody) std::abort();
    testing::MemStream out;
    if (!write_handoff_frame(out, *frame)) std::abort();
    if (out.output.size() != in.pos() - start || !std::equal(out.output.begin(), out.output.end(), data + start)) {
      std::abort();
    }
  }
}
