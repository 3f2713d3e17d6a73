#pragma once
// Content-defined chunking (FastCDC, 2020 variant, normalisation level 1) and
// the reuse of matching chunks of an existing destination. Both peers must cut
// identically: the gear table, the mask table and how the mask is derived from
// the average size are part of the protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/file_io_error.hpp"
#include "tr/files/messages.hpp"

namespace tr::files {

// What the uploader offers.
inline constexpr CdcParams kUploadCdcParams{262'144, 1'048'576, 4'194'304};

// 64 <= min <= avg <= max, avg >= 256, 1,024 <= max; and within what this
// implementation can cut safely: the mask table ends at 2^24 of average
// (bits <= 24) and the chunk buffer at 64 MiB of max.
bool cdc_params_ok(const CdcParams& p);
// bits = log2(avg) rounded to the nearest integer, halves away from zero.
int cdc_bits(std::uint32_t avg);

struct CdcCut {
  std::uint64_t gear_hash = 0;  // the rolling hash at the cut (0 when none was computed)
  std::size_t length = 0;
};
// The first cut in `data` (data holds at most max bytes; when it holds fewer,
// they are the rest of the file). Parameters must pass cdc_params_ok.
CdcCut cdc_cut(tr::base::ByteView data, const CdcParams& p);

// A buffered reader over an open descriptor (not owned).
class BufReader {
 public:
  BufReader(int fd, std::size_t capacity);
  // Reads up to out.size() bytes; 0 only at the end of the file.
  tr::base::Result<std::size_t, FileIoError> read(std::span<std::uint8_t> out);

 private:
  int fd_;
  tr::base::Bytes buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};
BufReader buf_reader_1mib(int fd);

// Cuts the whole file into content-defined chunks, each with its BLAKE3 hash.
// Bad parameters fail with InvalidInput "bad CDC parameters".
tr::base::Result<std::vector<CdcChunk>, FileIoError> cdc_chunks(BufReader& reader, const CdcParams& p);

// Whether an offer tiles a file of `size` bytes: nullopt when it does, else the
// refusal text ("CDC offer does not tile the file" / "... does not cover the file").
std::optional<std::string> cdc_offer_problem(const std::vector<CdcChunk>& offered, const CdcParams& p,
                                             std::uint64_t size);

struct CdcCopy {
  std::uint64_t source_offset = 0;
  std::uint64_t dest_offset = 0;
  std::uint32_t length = 0;
  bool operator==(const CdcCopy&) const = default;
};
// Copies of the server's own chunks that match offered ones (same hash and
// length); of two own chunks with one hash, the later wins.
std::vector<CdcCopy> cdc_reuse_plan(const std::vector<CdcChunk>& offered, const std::vector<CdcChunk>& own);

}  // namespace tr::files
