/*
 * Checks the content-defined chunker against known cut points, against a plain cut-by-cut pass,
 * and on its limits. The chunker reads from a buffered reader over a descriptor, so chunk_all puts
 * the test bytes into an in-memory file first, and lengths reduces the result to what the tables
 * compare. cdc_cut works on bytes directly and serves as the reference for the chunker. The
 * remaining tests feed small tables to the parameter check, the offer check and the reuse plan.
 * Random data comes from fixed seeds, so a failure repeats.
 */
#include "tr/files/fastcdc.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tr/base/blake3.hpp"

namespace tr::files {
namespace {

// A missing data file yields an empty string and no error here, so the caller has to check the
// size before relying on the content.
std::string read_data(const char* name) {
  std::ifstream f(std::string(TR_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The bytes behind a descriptor, as the chunker reads them.
int memfd_with(std::string_view bytes) {
  int fd = memfd_create("cdc", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the offset at the end; without the rewind the reader would find end of file at
  // once and report no chunks.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Closes the descriptor before looking at the result, so it is released on failure too. A chunker
// error fails the test and returns an empty list, which keeps the error from being dereferenced.
std::vector<CdcChunk> chunk_all(std::string_view bytes, CdcParams p) {
  int fd = memfd_with(bytes);
  auto r = buf_reader_1mib(fd);
  auto chunks = cdc_chunks(r, p);
  close(fd);
  EXPECT_TRUE(chunks.ok());
  return chunks.ok() ? *chunks : std::vector<CdcChunk>{};
}

std::vector<std::uint32_t> lengths(const std::vector<CdcChunk>& c) {
  std::vector<std::uint32_t> out;
  for (const auto& x : c) out.push_back(x.length);
  return out;
}

TEST(FastCdc, PublishedCutPointsOfSekienAkashita) {
  std::string img = read_data("SekienAkashita.jpg");
  ASSERT_EQ(img.size(), 109'466u);
  struct Case {
    CdcParams p;
    std::vector<std::uint32_t> lengths;
  };
  // The lengths in each row add up to the whole image: 21325 + 17140 + 28084 + 18217 + 24700 =
  // 109466, and 66549 + 42917 as well. In the last row no cut is found, and the image is shorter
  // than that max.
  const Case cases[] = {
      {{4096, 16384, 65535}, {21325, 17140, 28084, 18217, 24700}},
      {{8192, 32768, 131072}, {66549, 42917}},
      {{16384, 65536, 262144}, {109466}},
  };
  for (const auto& c : cases) EXPECT_EQ(lengths(chunk_all(img, c.p)), c.lengths) << c.p.avg;

  // The rolling hash at each cut, and offsets that follow each other.
  const std::uint64_t hashes[] = {17968276318003433923ull, 8197189939299398838ull, 13019990849178155730ull,
                                  4509236223063678303ull, 2504464741100432583ull};
  std::size_t at = 0;
  for (std::uint64_t want : hashes) {
    // Each window starts at the previous cut and is at most max long. The fifth starts at 84766,
    // where just 24700 bytes are left.
    CdcCut cut = cdc_cut(tr::base::as_bytes(img).subspan(at, std::min<std::size_t>(65535, img.size() - at)),
                         {4096, 16384, 65535});
    EXPECT_EQ(cut.gear_hash, want) << at;
    at += cut.length;
  }
  auto chunks = chunk_all(img, {4096, 16384, 65535});
  // The fourth chunk starts after the first three: 21325 + 17140 + 28084 = 66549.
  EXPECT_EQ(chunks[3].offset, 66549u);
  EXPECT_EQ(chunks[0].hash, tr::base::blake3_hex(tr::base::as_bytes(img).first(21325)));
}

TEST(FastCdc, ZerosCutAtMaxAndShortFilesAreOneChunk) {
  // Zeros never meet the cut condition with these parameters, so each chunk runs to max: 10240 /
  // 1024 = 10. Five bytes are below min and still form one chunk, while an empty file has none at
  // all, not one of length zero.
  EXPECT_EQ(lengths(chunk_all(std::string(10240, '\0'), {64, 256, 1024})), std::vector<std::uint32_t>(10, 1024));
  EXPECT_EQ(lengths(chunk_all("short", {64, 256, 1024})), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(chunk_all("", {64, 256, 1024}).empty());
}

// The chunker reads, cuts and hashes in pieces of several MiB at once; its
// chunks must be those of one cut after another over the whole file,
// whichever piece a chunk starts or ends in.
TEST(FastCdc, ChunksAcrossReadPiecesMatchOneSequentialPass) {
  std::mt19937_64 rng(5);
  // Past two of the chunker's 4 MiB reads.
  std::string data((9 << 20) + 12345, '\0');
  // Fills whole 8-byte words. The size is one more than a multiple of 8, so the last byte stays
  // zero.
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  // Odd sizes, and averages whose two masks share fewer bits than the
  // smaller one has.
  const CdcParams params[] = {{4096, 16384, 65536}, kUploadCdcParams, {65, 1000, 4093}, {8191, 32768, 131071}};
  for (const CdcParams& p : params) {
    std::vector<CdcChunk> want;
    // The expected list: cut, hash exactly the bytes of that cut, move on by its length. The loop
    // ends only because a cut of a non-empty rest is never empty.
    for (std::size_t at = 0; at < data.size();) {
      auto rest = tr::base::as_bytes(data).subspan(at, std::min<std::size_t>(p.max, data.size() - at));
      std::size_t len = cdc_cut(rest, p).length;
      want.push_back({at, static_cast<std::uint32_t>(len), tr::base::blake3_hex(rest.first(len))});
      at += len;
    }
    EXPECT_EQ(chunk_all(data, p), want) << p.max;
  }
}

TEST(FastCdc, AnInsertedByteOnlyChangesNearbyChunks) {
  std::mt19937_64 rng(3);
  std::string data(8 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  auto before = chunk_all(data, kUploadCdcParams);
  EXPECT_EQ(before, chunk_all(data, kUploadCdcParams)) << "deterministic";
  std::string changed = data;
  // From byte 1000 on everything moves up by one, so an unaffected chunk shows the same hash at
  // its old offset plus one.
  changed.insert(changed.begin() + 1000, 'X');
  auto after = chunk_all(changed, kUploadCdcParams);
  std::size_t same = 0;
  for (const auto& c : after)
    for (const auto& b : before)
      if (b.hash == c.hash && c.offset == b.offset + 1) ++same;
  // Up to two old chunks may go unmatched: the one that took the byte, and one more before the
  // cuts fall into step. The 2 is added on the left because an unsigned subtraction could wrap.
  EXPECT_GE(same + 2, before.size());
  // The new chunks are the offer and the old ones the stock to copy from; swapping the arguments
  // would plan the opposite copy.
  auto plan = cdc_reuse_plan(after, before);
  std::uint64_t reused = 0;
  for (const auto& c : plan) reused += c.length;
  EXPECT_GT(reused, changed.size() - (5u << 20));
}

TEST(FastCdc, ParameterCheck) {
  struct Case {
    CdcParams p;
    bool ok;
  };
  // Refused and accepted rows sit on both sides of a limit: min 63 against 64, max 1023 against
  // 1024, max 64 MiB + 1 against 64 MiB.
  const Case cases[] = {
      {{63, 1 << 20, 4 << 20}, false},
      {{256 << 10, 255, 4 << 20}, false},
      {{256 << 10, 1 << 20, 512 << 10}, false},
      {{64, 256, 1023}, false},
      {{64, 256, (1u << 30) + 1}, false},
      {{64, 256, 1024}, true},
      {kUploadCdcParams, true},
      // Beyond the mask table (bits 25) and beyond a 64 MiB chunk buffer.
      {{64, 24u << 20, 64u << 20}, false},
      {{64, 16u << 20, (64u << 20) + 1}, false},
      {{64, 16u << 20, 64u << 20}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cdc_params_ok(c.p), c.ok) << c.p.min << "/" << c.p.avg << "/" << c.p.max;
  int fd = memfd_with("x");
  auto r = buf_reader_1mib(fd);
  auto bad = cdc_chunks(r, {63, 256, 1024});
  // Closed before the assertion, which would leave the test early and keep the descriptor open.
  close(fd);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "bad CDC parameters");
  EXPECT_EQ(bad.error().kind, IoKind::InvalidInput);
}

TEST(FastCdc, OfferTiling) {
  CdcParams p{64, 256, 1024};
  std::string h(64, 'a');
  struct Case {
    const char* name;
    std::vector<CdcChunk> chunks;
    std::uint64_t size;
    std::optional<std::string> problem;
  };
  // To tile, each chunk must start where the last one ended, with a length from 1 to max. 101 + 49
  // does reach 150 but leaves byte 100 uncovered. 100 + 49 has no gap but ends at 149, which gets
  // the other text. The good row's 50-byte last chunk is below min and still accepted.
  const Case cases[] = {
      {"good", {{0, 100, h}, {100, 50, h}}, 150, std::nullopt},
      {"second starts late", {{0, 100, h}, {101, 49, h}}, 150, "CDC offer does not tile the file"},
      {"zero length", {{0, 0, h}, {0, 150, h}}, 150, "CDC offer does not tile the file"},
      {"longer than max", {{0, 1025, h}}, 1025, "CDC offer does not tile the file"},
      {"one byte short", {{0, 100, h}, {100, 49, h}}, 150, "CDC offer does not cover the file"},
      {"empty file", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cdc_offer_problem(c.chunks, p, c.size), c.problem) << c.name;
}

TEST(FastCdc, ReusePlanMatchesHashAndLengthLaterOwnWins) {
  std::vector<CdcChunk> own = {{0, 10, "h1"}, {10, 5, "h2"}, {15, 10, "h1"}};
  std::vector<CdcChunk> offered = {{0, 5, "h2"}, {5, 10, "h1"}, {15, 7, "h1"}, {22, 3, "zz"}};
  // Each copy is own offset, offered offset, length. "h1" exists at own offsets 0 and 15, and 15
  // is taken. The offered "h1" of length 7 matches no own chunk of that length, and "zz" is
  // unknown, so neither is in the plan.
  std::vector<CdcCopy> want = {{10, 0, 5}, {15, 5, 10}};
  EXPECT_EQ(cdc_reuse_plan(offered, own), want);
}

}  // namespace
}  // namespace tr::files
