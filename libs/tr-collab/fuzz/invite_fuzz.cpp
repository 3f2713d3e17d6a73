// Invite tokens and their claims as a page or a pasted link hands them in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/collab/invite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::collab;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static InviteBook book = [] {
    InviteBook b;
    b.session_id = "fuzz";
    b.key.fill(3);
    return b;
  }();
  if (auto claims = parse_claims(text)) {
    // What reads back writes out again and reads the same.
    auto again = parse_claims(encode_claims(*claims));
    if (!again || !(*again == *claims)) __builtin_trap();
  }
  (void)verify_invite(book, text, 0);
  InviteBook scratch = book;
  (void)revoke_invite(scratch, text);
  return 0;
}
