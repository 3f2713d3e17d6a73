#include "tr/files/fastcdc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "tr/base/blake3.hpp"

namespace tr::files {
namespace {

constexpr std::uint64_t kGear[256] = {
#include "fastcdc_gear.inc"
};

struct GearLs {
  std::uint64_t v[256];
};
constexpr GearLs make_gear_ls() {
  GearLs g{};
  for (int i = 0; i < 256; ++i) g.v[i] = kGear[i] << 1;
  return g;
}
constexpr GearLs kGearLs = make_gear_ls();

// Indexed by bits; entries 0-4 unused.
constexpr std::uint64_t kMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};

constexpr std::uint32_t kMaxCdcMax = 64u << 20;

}  // namespace

int cdc_bits(std::uint32_t avg) { return static_cast<int>(std::lround(std::log2(static_cast<double>(avg)))); }

bool cdc_params_ok(const CdcParams& p) {
  if (!(64 <= p.min && p.min <= p.avg && p.avg <= p.max && p.avg >= 256 && p.max >= 1024 && p.max <= (1u << 30)))
    return false;
  return cdc_bits(p.avg) <= 24 && p.max <= kMaxCdcMax;
}

CdcCut cdc_cut(tr::base::ByteView src, const CdcParams& p) {
  std::size_t remaining = src.size();
  const std::size_t min = p.min;
  if (remaining <= min) return {0, remaining};
  std::size_t center = p.avg;
  if (remaining > p.max) remaining = p.max;
  else if (remaining < center) center = remaining;
  const int bits = cdc_bits(p.avg);
  const std::uint64_t mask_s = kMasks[bits + 1], mask_l = kMasks[bits - 1];
  const std::uint64_t mask_s_ls = mask_s << 1, mask_l_ls = mask_l << 1;
  const std::uint8_t* s = src.data();
  std::size_t index = min / 2;
  std::uint64_t hash = 0;
  // Two bytes per step: the first byte's gear value enters shifted by one more.
  while (index < center / 2) {
    std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs.v[s[a]];
    if ((hash & mask_s_ls) == 0) return {hash, a};
    hash += kGear[s[a + 1]];
    if ((hash & mask_s) == 0) return {hash, a + 1};
    ++index;
  }
  while (index < remaining / 2) {
    std::size_t a = index * 2;
    hash = (hash << 2) + kGearLs.v[s[a]];
    if ((hash & mask_l_ls) == 0) return {hash, a};
    hash += kGear[s[a + 1]];
    if ((hash & mask_l) == 0) return {hash, a + 1};
    ++index;
  }
  return {hash, remaining};
}

BufReader::BufReader(int fd, std::size_t capacity) : fd_(fd), buf_(capacity) {}

BufReader buf_reader_1mib(int fd) { return BufReader(fd, 1 << 20); }

tr::base::Result<std::size_t, FileIoError> BufReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (pos_ == len_) {
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) {
      for (;;) {
        ssize_t n = ::read(fd_, out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tr::base::Err{errno_error(errno)};
        return static_cast<std::size_t>(n);
      }
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tr::base::Err{errno_error(errno)};
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      break;
    }
    if (len_ == 0) return std::size_t{0};
  }
  std::size_t take = std::min(out.size(), len_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

tr::base::Result<std::vector<CdcChunk>, FileIoError> cdc_chunks(BufReader& reader, const CdcParams& p) {
  if (!cdc_params_ok(p)) return tr::base::Err{FileIoError{IoKind::InvalidInput, "bad CDC parameters"}};
  std::vector<CdcChunk> out;
  tr::base::Bytes buf(p.max);
  std::size_t have = 0;
  bool eof = false;
  std::uint64_t offset = 0;
  for (;;) {
    while (!eof && have < buf.size()) {
      auto n = reader.read(std::span(buf).subspan(have));
      if (!n) return tr::base::Err{std::move(n).error()};
      if (*n == 0) eof = true;
      have += *n;
    }
    if (have == 0) break;
    CdcCut cut = cdc_cut(tr::base::ByteView(buf).first(have), p);
    tr::base::ByteView chunk(buf.data(), cut.length);
    out.push_back({offset, static_cast<std::uint32_t>(cut.length), tr::base::blake3_hex(chunk)});
    offset += cut.length;
    std::memmove(buf.data(), buf.data() + cut.length, have - cut.length);
    have -= cut.length;
  }
  return out;
}

std::optional<std::string> cdc_offer_problem(const std::vector<CdcChunk>& offered, const CdcParams& p,
                                             std::uint64_t size) {
  std::uint64_t at = 0;
  for (const auto& c : offered) {
    if (c.offset != at || c.length == 0 || c.length > p.max) return "CDC offer does not tile the file";
    at += c.length;
  }
  if (at != size) return "CDC offer does not cover the file";
  return std::nullopt;
}

std::vector<CdcCopy> cdc_reuse_plan(const std::vector<CdcChunk>& offered, const std::vector<CdcChunk>& own) {
  std::unordered_map<std::string, const CdcChunk*> by_hash;
  by_hash.reserve(own.size());
  for (const auto& c : own) by_hash[c.hash] = &c;
  std::vector<CdcCopy> plan;
  for (const auto& c : offered) {
    auto it = by_hash.find(c.hash);
    if (it != by_hash.end() && it->second->length == c.length)
      plan.push_back({it->second->offset, c.offset, c.length});
  }
  return plan;
}

}  // namespace tr::files
