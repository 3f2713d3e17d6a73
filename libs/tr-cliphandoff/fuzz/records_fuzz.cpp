// Hand-off frames and records as a peer could send them: the first byte picks
// the record, the rest is a framed body. Whatever parses must write back to
// a body that parses to the same record.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/cliphandoff/messages.hpp"
#include "tr/cliphandoff/share_ask.hpp"

namespace {

using namespace tr::cliphandoff;

class InputStream final : public HandoffStream {
 public:
  InputStream(const std::uint8_t* d, std::size_t n) : data_(d), size_(n) {}
  tr::base::Result<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    // Short reads, as a network stream gives them.
    std::size_t n = std::min({out.size(), size_ - pos_, std::size_t{7}});
    std::copy_n(data_ + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  tr::base::Result<std::size_t, IoError> write(tr::base::ByteView bytes) override { return bytes.size(); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <class T, class Parse, class Write>
void round_trip(std::string_view body, Parse parse, Write write) {
  auto r = parse(body);
  if (!r) return;
  auto again = parse(tr::base::dump_json(write(*r)));
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  InputStream in(data + 1, size - 1);
  auto frame = read_handoff_frame(in);
  if (!frame) return 0;
  std::string_view body(reinterpret_cast<const char*>(frame->data()), frame->size());
  switch (data[0] % 6) {
    case 0: round_trip<OfferMsg>(body, parse_offer_msg, offer_msg_json); break;
    case 1: round_trip<PullReq>(body, parse_pull_req, pull_req_json); break;
    case 2: round_trip<Reply>(body, parse_reply, reply_json); break;
    case 3: round_trip<PullMsg>(body, parse_pull_msg, pull_msg_json); break;
    case 5: round_trip<ShareReply>(body, parse_share_reply, share_reply_json); break;
    case 4:
      if (auto m = parse_file_handoff(body)) {
        for (const auto& e : m->entries) (void)check_handoff_name(e.name);
      }
      break;
  }
  return 0;
}
