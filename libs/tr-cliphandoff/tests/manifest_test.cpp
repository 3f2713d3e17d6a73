/*
 * Pins how a file hand-off is hashed, judged and compared again with its files. Small helpers
 * build the data: entry makes one record with valid defaults, manifest wraps records and sums
 * their sizes, and digest_of gives the hash that some content should have. The tables then bend
 * one property at a time, in the manifest or on disk, and compare the complete error text, so
 * rewording a message breaks these tests. Tests that need real files put them in a temporary
 * directory.
 */
#include "tr/cliphandoff/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tr/base/blake3.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::cliphandoff {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed when its statement ends, before the path
// is returned to a caller that will open it. Opening it also cuts an existing file to nothing,
// which lets tests rewrite one path with shorter content.
std::string write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

std::string digest_of(std::string_view bytes) {
  return base::blake3_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Blake3File, DigestAndRewind) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t skip;  // bytes already read before hashing
  };
  const Case cases[] = {
      {"empty file", "", 0},
      {"one block and a bit", std::string(kHashBlock + 7, 'q'), 0},
      {"from the current position", "headerbody", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = write_file(dir.path() / "f", c.bytes);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(c.skip), SEEK_SET), static_cast<off_t>(c.skip));
    auto d = blake3_file_hex(fd);
    ASSERT_TRUE(d.ok()) << d.error();
    // Hashing starts where the descriptor stands: with 6 bytes of "headerbody" skipped, the digest
    // is that of "body". Afterwards the offset is 0, not 6, so a caller that wants its old
    // position has to seek there itself.
    EXPECT_EQ(*d, digest_of(std::string_view(c.bytes).substr(c.skip)));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
  // The loop compares two hashes that both come from this project's code; a fixed hex text ties
  // digest_of itself to a known result.
  EXPECT_EQ(digest_of(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_FALSE(blake3_file_hex(-1).ok());
}

FileHandoffEntry entry(std::string name, std::uint64_t size = 1, std::string digest = std::string(64, 'a')) {
  return {std::move(name), size, std::move(digest), {}};
}

// Keeps total_bytes equal to the sum of the sizes, so a manifest built here agrees with itself
// until a case changes it.
FileHandoff manifest(std::vector<FileHandoffEntry> entries) {
  FileHandoff m{kHandoffKind, std::move(entries), 0};
  for (const auto& e : m.entries) m.total_bytes += e.size;
  return m;
}

TEST(CheckFileHandoff, Rules) {
  const std::string not_handoff = "file-list clipboard items must be converted to an tr-files hand-off";
  // Numbered names keep the entries distinct. Equal names are refused with the same text as a bad
  // count, and would hide which rule was hit.
  auto many = [](std::size_t n) {
    std::vector<FileHandoffEntry> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(entry("f" + std::to_string(i)));
    return manifest(std::move(v));
  };
  // The change runs on a copy after manifest has summed the sizes, which is how a case gets a
  // total that no longer fits its entries.
  auto with = [](FileHandoff m, auto change) {
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    FileHandoff m;
    std::string error;  // empty: passes
  };
  // The cap is inclusive: kByteCap - 1 plus 1 passes, one byte more fails. A wrong total borrows
  // the same text and names the declared figure, so 10 bytes declared as 9 reads "is 9 bytes". For
  // the overflow, UINT64_MAX + 2 wraps to 1 in 64 bits, which matches the declared 1; plain
  // addition would see no mismatch, and the expected text names the largest 64-bit value instead.
  const Case cases[] = {
      {"one file", manifest({entry("a.txt")}), ""},
      {"1024 files", many(1024), ""},
      {"no files", manifest({}), not_handoff},
      {"1025 files", many(1025), not_handoff},
      {"other kind", with(manifest({entry("a")}), [](auto& m) { m.kind = "tr-files/clipboard-handoff-v2"; }),
       not_handoff},
      {"total one short", with(manifest({entry("a", 10)}), [](auto& m) { m.total_bytes = 9; }),
       "clipboard item is 9 bytes, exceeding the 4294967296 byte cap"},
      {"total over the cap", manifest({entry("a", kByteCap), entry("b", 1)}),
       "clipboard item is 4294967297 bytes, exceeding the 4294967296 byte cap"},
      {"total exactly the cap", manifest({entry("a", kByteCap - 1), entry("b", 1)}), ""},
      {"sizes overflow", with(manifest({entry("a", UINT64_MAX), entry("b", 2)}), [](auto& m) { m.total_bytes = 1; }),
       "clipboard item is 18446744073709551615 bytes, exceeding the 4294967296 byte cap"},
      {"case-different names", manifest({entry("a.txt"), entry("A.txt")}), ""},
      {"same names", manifest({entry("a.txt"), entry("a.txt")}), not_handoff},
      {"16384-byte name", manifest({entry(std::string(kMaxPathLen, 'n'))}), ""},
      {"16385-byte name", manifest({entry(std::string(kMaxPathLen + 1, 'n'))}), not_handoff},
      {"empty name", manifest({entry("")}), not_handoff},
      {"dot dot", manifest({entry("..")}), not_handoff},
      {"slash", manifest({entry("a/b")}), not_handoff},
      {"backslash", manifest({entry("a\\b")}), not_handoff},
      {"upper-case digest", manifest({entry("a", 1, std::string(64, 'F'))}), ""},
      {"short digest", manifest({entry("a", 1, std::string(63, 'a'))}), not_handoff},
      {"non-hex digest", manifest({entry("a", 1, std::string(63, 'a') + "g")}), not_handoff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_file_handoff(c.m, kByteCap);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ClipboardErrorText, FixedTexts) {
  const std::pair<ClipboardError, const char*> cases[] = {
      {ClipboardError::backend("x"), "clipboard backend: x"},
      {{ClipboardError::Kind::BadImage}, "invalid clipboard image dimensions or RGBA payload"},
      {{ClipboardError::Kind::BadPng}, "invalid or unsupported PNG payload"},
      {{ClipboardError::Kind::RtfUnsupported},
       "RTF is preserved as a typed payload but this clipboard backend cannot publish it"},
      {{ClipboardError::Kind::BadSerializedHandoff}, "invalid serialized file hand-off message"},
      {ClipboardError::not_regular("/p"), "file hand-off source is not a regular file: /p"},
      {ClipboardError::unreadable("denied"), "file hand-off source could not be read: denied"},
      {ClipboardError::over_cap(1025, 1024), "clipboard item is 1025 bytes, exceeding the 1024 byte cap"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(VerifyHandoffSources, EachSourceMustStillBeTheHashedFile) {
  testsupport::TempDir dir;
  const auto a = write_file(dir.path() / "a.txt", "alpha");
  const auto b = write_file(dir.path() / "b.txt", "bravo");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(a, dir.path() / "link.txt");
  // Builds a fresh manifest on each call, with digests of the original contents, so a case can
  // spoil its own copy without touching the next one.
  auto good = [&] {
    FileHandoff m = manifest({entry("a.txt", 5, digest_of("alpha")), entry("b.txt", 5, digest_of("bravo"))});
    m.entries[0].path = a;
    m.entries[1].path = b;
    return m;
  };
  EXPECT_TRUE(verify_handoff_sources(good(), kByteCap).ok());

  struct Case {
    const char* what;
    std::function<void(FileHandoff&)> change;
    std::string error;
  };
  // The link leads to the right bytes and is still refused, because the path itself must be a
  // regular file. "BRAVO" keeps the size of 5, so only the digest gives it away. In the last case
  // both files are intact and only the names clash, so its text comes from the manifest rules.
  const Case cases[] = {
      {"missing source", [&](FileHandoff& m) { m.entries[1].path = (dir.path() / "gone").string(); },
       "file hand-off source could not be read: No such file or directory"},
      {"a folder", [&](FileHandoff& m) { m.entries[1].path = (dir.path() / "folder").string(); },
       "file hand-off source is not a regular file: " + (dir.path() / "folder").string()},
      {"a link to the same file", [&](FileHandoff& m) { m.entries[0].path = (dir.path() / "link.txt").string(); },
       "file hand-off source is not a regular file: " + (dir.path() / "link.txt").string()},
      {"edited, same size", [&](FileHandoff&) { write_file(b, "BRAVO"); },
       "file hand-off source is not a regular file: " + b},
      {"grown", [&](FileHandoff&) { write_file(b, "bravo!"); }, "file hand-off source is not a regular file: " + b},
      {"structure first", [&](FileHandoff& m) { m.entries[1].name = "a.txt"; },
       "file-list clipboard items must be converted to an tr-files hand-off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two cases rewrite b.txt on disk; without this reset their change would leak into the cases
    // after them.
    write_file(b, "bravo");
    auto m = good();
    c.change(m);
    auto r = verify_handoff_sources(m, kByteCap);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tr::cliphandoff
