// fec_recover over arbitrary shard sets: fragments present or not at any
// length, recovery shards at any index and size, any frame length. It must
// refuse or answer, never crash; restored fragments never exceed the shard.
// A second pass encodes a real frame and checks that any k surviving packets
// rebuild it exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "tr/fec/fec.hpp"

namespace {

using tr::fec::Bytes;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::uint8_t u8() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  Bytes bytes(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = u8();
    return out;
  }
};

void arbitrary_sets(Reader& in) {
  const std::size_t k = in.u8() % 24 + 1;
  const std::size_t m = in.u8() % 12;
  const std::uint64_t frame_length = in.u16();
  std::vector<std::optional<Bytes>> fragments(k);
  for (auto& f : fragments) {
    if (in.u8() % 2) f = in.bytes(in.u8() % 72);
  }
  std::map<std::uint16_t, Bytes> shards;
  const std::size_t shard_count = in.u8() % 14;
  for (std::size_t j = 0; j < shard_count; ++j) {
    const auto index = static_cast<std::uint16_t>(in.u8() % 16);
    shards[index] = in.bytes(in.u8() % 72);
  }
  auto r = tr::fec::fec_recover(fragments, shards, m, frame_length);
  if (!r.ok()) {
    (void)r.error().message();
    return;
  }
  for (const auto& f : *r) {
    if (f.index >= k || fragments[f.index].has_value()) std::abort();
    if (!shards.empty() && f.payload.size() > shards.begin()->second.size()) std::abort();
  }
}

void round_trip(Reader& in) {
  const std::size_t piece = (in.u8() % 40 + 1) * 2;
  const std::size_t frame_length = in.u16() % 2048;
  const std::size_t m = in.u8() % 8 + 1;
  const Bytes frame = in.bytes(frame_length);
  std::vector<Bytes> fragments;
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    fragments.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                           frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + piece)));
  }
  if (fragments.empty()) fragments.emplace_back();
  const std::vector<tr::base::ByteView> views(fragments.begin(), fragments.end());
  auto parity = tr::fec::fec_encode(views, m, piece, frame_length);
  if (!parity.ok()) return;  // beyond the coder's limit: sent without parity

  const std::size_t k = fragments.size();
  std::vector<std::optional<Bytes>> held(k);
  std::map<std::uint16_t, Bytes> shards;
  std::size_t count = 0;
  for (std::size_t i = 0; i < k + m; ++i) {
    if (in.u8() % 3 == 0) continue;
    ++count;
    if (i < k) {
      held[i] = fragments[i];
    } else {
      shards[static_cast<std::uint16_t>(i - k)] = (*parity)[i - k];
    }
  }
  auto r = tr::fec::fec_recover(held, shards, m, frame_length);
  if (r.ok() != (count >= k)) std::abort();
  if (!r.ok()) return;
  for (const auto& f : *r) {
    if (f.payload != fragments[f.index]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  if (in.u8() % 2) {
    arbitrary_sets(in);
  } else {
    round_trip(in);
  }
  return 0;
}
