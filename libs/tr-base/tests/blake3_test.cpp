/*
 * Checks BLAKE3 against three references: a file of test vectors, the portable code path, and the
 * b3sum program. The parameterised fixture runs its tests once for each backend by switching a
 * selection shared by the whole process, and puts it back to Auto afterwards. Tests outside the
 * fixture therefore run with whatever Auto picks.
 */
#include "tr/base/blake3.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "blake3_impl.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json.hpp"

namespace tr::base {
namespace {

using blake3_detail::Backend;

struct Vector {
  std::size_t input_len;
  std::string hash;  // 131 bytes of extended output, hex
};

// Reads the vectors from the JSON test data. The parse check is an EXPECT because a fatal ASSERT
// can't be used in a function that returns a value; the caller asserts the number of vectors.
std::vector<Vector> load_vectors() {
  std::ifstream f(std::string(TR_TEST_DATA_DIR) + "/blake3-test-vectors.json");
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = parse_json(ss.str());
  EXPECT_TRUE(doc.ok());
  std::vector<Vector> out;
  for (const auto& c : (*doc)["cases"])
    out.push_back({c["input_len"].get<std::size_t>(), c["hash"].get<std::string>()});
  return out;
}

// The input the vectors are defined on: bytes counting 0 to 250 and starting again. As 251 doesn't
// divide the 64-byte block or the 1024-byte chunk, neighbouring blocks and chunks differ, and
// mixing them up changes the hash.
Bytes vector_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

class Blake3Backends : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (!blake3_detail::backend_supported(GetParam())) GTEST_SKIP() << "processor lacks this backend";
    ASSERT_TRUE(blake3_detail::set_backend(GetParam()));
  }
  void TearDown() override { (void)blake3_detail::set_backend(Backend::Auto); }
};

TEST_P(Blake3Backends, OfficialVectorsOneShotAndInPieces) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 35u);
  for (const auto& v : vectors) {
    Bytes in = vector_input(v.input_len);
    Blake3 h;
    h.update(in);
    Bytes xof(131);
    h.finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), v.hash) << "len " << v.input_len;
    // The ordinary 32-byte digest is the start of the extended output, so the first 64 hex digits
    // of the vector are enough.
    EXPECT_EQ(blake3_hex(in), v.hash.substr(0, 64)) << "len " << v.input_len;
    // Pieces that straddle block and chunk boundaries must not change the result.
    for (std::size_t piece : {1u, 7u, 63u, 65u, 1000u, 1025u, 4097u}) {
      Blake3 p;
      for (std::size_t at = 0; at < in.size(); at += piece)
        p.update(ByteView(in).subspan(at, std::min(piece, in.size() - at)));
      EXPECT_EQ(to_hex(p.finalize()), v.hash.substr(0, 64)) << "len " << v.input_len << " piece " << piece;
    }
  }
}

// Hashes are taken with the backend under test first, and only then is the portable one selected.
// Both loops must list the same lengths in the same order, because got is matched by position.
TEST_P(Blake3Backends, WideInputsMatchThePortablePath) {
  std::mt19937_64 rng(7);
  Bytes data(3 * 1024 * 1024 + 777);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::string> got;
  for (std::size_t len : {std::size_t{16 * 1024}, std::size_t{17 * 1024 + 1}, std::size_t{1 << 20}, data.size()})
    got.push_back(blake3_hex(ByteView(data).first(len)));
  ASSERT_TRUE(blake3_detail::set_backend(Backend::Portable));
  std::size_t i = 0;
  for (std::size_t len : {std::size_t{16 * 1024}, std::size_t{17 * 1024 + 1}, std::size_t{1 << 20}, data.size()})
    EXPECT_EQ(got[i++], blake3_hex(ByteView(data).first(len))) << len;
}

INSTANTIATE_TEST_SUITE_P(All, Blake3Backends,
                         ::testing::Values(Backend::Portable, Backend::Sse41, Backend::Avx2, Backend::Avx512),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the dot
                           // in sse4.1 has to go.
                           return std::string(blake3_detail::backend_name(info.param)) == "sse4.1"
                                      ? std::string("sse41")
                                      : std::string(blake3_detail::backend_name(info.param));
                         });

TEST(Blake3, KnownShortDigests) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex(as_bytes("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// An independent implementation (Debian's b3sum, installed by scripts/setup)
// on random files of awkward sizes up to 64 MiB.
TEST(Blake3, AgreesWithB3sumOnRandomFiles) {
  std::mt19937_64 rng(42);
  char dir_tmpl[] = "/tmp/tr-b3-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  std::string path = std::string(dir_tmpl) + "/data";
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{(1 << 20) + 3},
                          std::size_t{9 * 1024 * 1024 - 1}, std::size_t{64} * 1024 * 1024}) {
    Bytes data(len);
    // Fills whole 8-byte words; a remainder stays zero. With 1025 bytes, the first 1024 are random
    // and the last is 0.
    for (std::size_t i = 0; i + 8 <= len; i += 8) {
      std::uint64_t r = rng();
      std::memcpy(data.data() + i, &r, 8);
    }
    {
      // The inner scope closes the stream, so the data is flushed before b3sum opens the file.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string cmd = "b3sum --no-names '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    std::string out = fgets(buf, sizeof buf, p) ? std::string(buf) : std::string();
    // popen succeeds as long as the shell starts, so a missing b3sum shows up here as a non-zero
    // exit status.
    int rc = pclose(p);
    ASSERT_EQ(rc, 0) << "b3sum missing? run scripts/setup";
    EXPECT_EQ(out.substr(0, 64), blake3_hex(data)) << "len " << len;
  }
  // rmdir takes away only an empty folder, so the file goes first.
  std::remove(path.c_str());
  rmdir(dir_tmpl);
}

}  // namespace
}  // namespace tr::base
