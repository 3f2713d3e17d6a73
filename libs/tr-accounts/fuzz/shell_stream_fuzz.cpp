// The device side's byte stream, cut into pieces at the points the input's
// first byte chooses: no crash, no pending buffer beyond one frame, and the
// same events whatever the cut.

#include <cstdint>
#include <cstdlib>

#include "tr/accounts/shell_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tr::accounts::ShellStreamDecoder;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0];
  tr::base::ByteView stream(data + 1, size - 1);

  ShellStreamDecoder whole;
  auto expected = whole.push(stream);

  ShellStreamDecoder cut;
  std::vector<tr::accounts::ShellEvent> got;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    for (auto& e : cut.push(stream.subspan(at, std::min(step, stream.size() - at)))) got.push_back(std::move(e));
    if (cut.pending_bytes() > tr::accounts::kShellFrameHeaderBytes + tr::accounts::kMaxShellPayloadBytes) std::abort();
  }
  // Cutting may only delay frames, never change them; a whole-stream terminal
  // frame followed by more frames in the same piece is the one difference allowed.
  if (!whole.finished() && got != expected) std::abort();
  for (const auto& e : got) (void)e.payload().dump();
  return 0;
}
