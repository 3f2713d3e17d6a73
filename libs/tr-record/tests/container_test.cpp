/*
 * Pins the on-disk format of a recording container and its sealed side files by building real
 * files, then reading them back through the library and by hand with libsodium. A container is a
 * 92-byte header followed by records sealed one by one, each bound to its index, its kind and the
 * recording's id. The reader tests damage copies of one good file and check which records come out
 * before the reader stops, and whether it stops with an error or with leftover bytes counted as
 * trailing. The last test checks that a failed append leaves the writer and the file ready for the
 * next one.
 */
#include "tr/record/container.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "record_test_util.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::ByteView;
using namespace tr::record::testing;

// A failed read is reported with EXPECT, since ASSERT can't be used in a function that returns a
// value; the caller then gets an empty buffer and carries on.
Bytes file_bytes(const std::filesystem::path& p) {
  auto r = tr::base::read_file(p);
  EXPECT_TRUE(r.ok());
  return r.ok() ? Bytes(r->begin(), r->end()) : Bytes{};
}

// Replaces the whole content, so one path can be reused for case after case without leftovers of a
// longer earlier file.
void write_bytes(const std::filesystem::path& p, ByteView b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What a full read came to: the records delivered before the end or the error. `trailing` is
// filled only when reading ends without an error and stays 0 otherwise.
struct ReadAll {
  std::vector<VerifiedRecord> records;
  std::optional<RecordError> error;
  std::uint64_t trailing = 0;
};

// Drains a container held in memory. `next()` has three outcomes: an error, an empty optional at
// the end, or a record. Records read before an error are kept, so a test can tell at which index
// reading broke off.
ReadAll read_all(const SecretKey& key, ByteView content) {
  ReadAll out;
  auto reader = read_container(key, content);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  for (;;) {
    auto r = reader->next();
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (!r->has_value()) break;
    // The first star opens the result, the second the optional inside it; both were checked above.
    out.records.push_back(std::move(**r));
  }
  out.trailing = reader->trailing_bytes();
  return out;
}

// The same loop over the reader that works from a file, kept parallel to `read_all` so that
// ReaderOutcomes can compare the two results field by field.
ReadAll read_all_from_file(const SecretKey& key, const std::filesystem::path& path) {
  ReadAll out;
  auto reader = open_container_file(key, path);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  for (;;) {
    auto r = reader->next();
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (!r->has_value()) break;
    out.records.push_back(std::move(**r));
  }
  out.trailing = reader->trailing_bytes();
  return out;
}

// googletest builds a new fixture for each test, so no test sees the `ts` of another.
class ContainerTest : public ::testing::Test {
 protected:
  // A container with the Info record and records 1..4 ("one".."four").
  std::filesystem::path make(const RecordingId& id = test_id(1), const std::string& name = "c.trrec") {
    auto path = ts.dir.path() / name;
    // Creating the file already writes the Info record as index 0, which is why the first append
    // below becomes record 1.
    auto w = create_recording_file(path, ts.store.master_key, id, test_info());
    EXPECT_TRUE(w.ok());
    for (const char* p : {"one", "two", "three", "four"})
      EXPECT_TRUE(append_record(*w, RecordKind::Fragment, tr::base::as_bytes(p)).ok());
    return path;
  }
  TestStore ts;
};

TEST_F(ContainerTest, HeaderLayoutAndOwnerOnlyFile) {
  auto path = make();
  Bytes b = file_bytes(path);
  // A fatal check, because the lines below index as far as byte 91.
  ASSERT_GE(b.size(), kHeaderSize);
  // Five letters and a zero byte, then 1 as the version and a zero reserved byte.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{'T', 'R', 'R', 'E', 'C', 0, 1, 0}));
  const RecordingId id = test_id(1);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), Bytes(id.begin(), id.end()));
  std::uint64_t start = tr::base::get_u64le(b, 24);
  // The start time is Unix milliseconds in bytes 24..31; a minute either way allows for a slow
  // run.
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(tr::base::unix_ms()), 60'000.0);
  // The sealed data key opens under the master key with bytes 0..31 as associated data.
  Bytes key(32);
  unsigned long long len = 0;
  // The 48 sealed bytes are the 32-byte data key plus a 16-byte tag, and their nonce is in bytes
  // 32..43. 32 + 12 + 48 gives the 92 bytes of the header.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(key.data(), &len, nullptr, b.data() + 44, 48, b.data(), 32,
                                                      b.data() + 32, ts.store.master_key.data()),
            0);
  EXPECT_EQ(len, 32u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing file.
  auto again = create_recording_file(path, ts.store.master_key, test_id(1), test_info());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), RecordError::Kind::Io);
}

// Opens the records without the library's reader, so a change made to writer and reader alike
// still shows up here as a change of format.
TEST_F(ContainerTest, RecordNonceAndAssociatedDataAreIndexIdAndKind) {
  auto path = make();
  Bytes b = file_bytes(path);
  Bytes key(32);
  unsigned long long len = 0;
  // The master key opens only the header's data key; the records below are opened with that data
  // key.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(key.data(), &len, nullptr, b.data() + 44, 48, b.data(), 32,
                                                      b.data() + 32, ts.store.master_key.data()),
            0);
  // Walk the records and open each by hand: nonce = i LE + 4 zeros, AAD = id | kind | i LE.
  std::size_t p = kHeaderSize;
  // Slot 0 is unused: record 0 holds the Info JSON, which is compared separately below.
  const char* expected[] = {nullptr, "one", "two", "three", "four"};
  for (std::uint64_t i = 0; i < 5; ++i) {
    std::uint32_t n = tr::base::get_u32le(b, p);
    std::uint8_t kind = b[p + 4];
    // The kinds as stored in the file: 4 for Info, 2 for Fragment. Renumbering the enum would make
    // existing recordings unreadable.
    EXPECT_EQ(kind, i == 0 ? 4 : 2);
    std::uint8_t nonce[12] = {};
    // The index is 64 bits wide, so this fills bytes 0..7 and leaves the last four at zero.
    tr::base::store_le(nonce, i);
    // 16 bytes of id, 1 of kind and 8 of index make 25.
    std::uint8_t aad[25];
    std::copy(b.begin() + 8, b.begin() + 24, aad);
    aad[16] = kind;
    tr::base::store_le(aad + 17, i);
    // The length field counts the ciphertext with its 16-byte tag but not the 5 head bytes: "one"
    // is stored with n = 19 and takes 24 bytes in the file.
    Bytes plain(n - 16);
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, b.data() + p + 5, n, aad, 25,
                                                        nonce, key.data()),
              0)
        << "record " << i;
    if (i == 0) {
      EXPECT_EQ(
          std::string(plain.begin(), plain.end()),
          R"({"codec":"h264","deviceId":"123456789","deviceName":"Desk","height":720,"mandatory":false,"sessionId":"s-1","width":1280})");
    } else {
      EXPECT_EQ(std::string(plain.begin(), plain.end()), expected[i]);
    }
    p += 5 + n;
  }
  // The walk must end exactly at the end of the file: there is no footer and no padding between
  // records.
  EXPECT_EQ(p, b.size());
}

// Each case changes a copy of one good container. Damage to the header or to a sealed record is an
// error, while an incomplete tail, as an interrupted write leaves it, ends the reading normally
// and is only counted.
TEST_F(ContainerTest, ReaderOutcomes) {
  auto path = make();
  const Bytes good = file_bytes(path);
  const SecretKey& key = ts.store.master_key;
  // Offsets of the records: 92, then each 5 + payload + 16.
  std::vector<std::size_t> at{kHeaderSize};
  // Gives six offsets: `at[i]` is the start of record i, and `at[5]` is the end of the file.
  for (std::size_t i = 0; i < 5; ++i) at.push_back(at.back() + 5 + tr::base::get_u32le(good, at.back()));

  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> change;
    const SecretKey* key;
    // No value means that reading ends without an error; only then is `trailing` compared with the
    // table.
    std::optional<std::string> error;
    std::size_t records;
    std::uint64_t trailing;
  };
  const SecretKey other = test_key(9);
  std::vector<Case> cases = {
      {"untouched", [](Bytes b) { return b; }, &key, std::nullopt, 5, 0},
      {"header only",
       [](Bytes b) {
         b.resize(kHeaderSize);
         return b;
       },
       &key, std::nullopt, 0, 0},
      {"empty", [](Bytes) { return Bytes{}; }, &key, "i/o: the recording's file is empty", 0, 0},
      {"91 bytes",
       [](Bytes b) {
         // One byte short of a full header.
         b.resize(91);
         return b;
       },
       &key, "not an Tovak Remote recording", 0, 0},
      {"bad magic",
       [](Bytes b) {
         b[0] = 'X';
         return b;
       },
       &key, "not an Tovak Remote recording", 0, 0},
      {"byte 5 not zero",
       [](Bytes b) {
         // The zero after the letters counts as part of the magic, so this isn't reported as
         // another version.
         b[5] = 1;
         return b;
       },
       &key, "not an Tovak Remote recording", 0, 0},
      {"version 2",
       [](Bytes b) {
         // The version is reported ahead of the failed authentication that this changed byte would
         // also cause, so a newer format isn't mistaken for a wrong key.
         b[6] = 2;
         return b;
       },
       &key, "unsupported recording version 2", 0, 0},
      {"reserved byte",
       [](Bytes b) {
         // The reserved byte has no message of its own; it is caught because bytes 0..31 are the
         // associated data of the sealed key.
         b[7] = 1;
         return b;
       },
       &key, "wrong key or tampered header", 0, 0},
      {"start time",
       [](Bytes b) {
         b[30] ^= 1;
         return b;
       },
       &key, "wrong key or tampered header", 0, 0},
      {"header nonce",
       [](Bytes b) {
         // The nonce lies outside the associated data, but a changed nonce makes the key fail to
         // open all the same.
         b[40] ^= 1;
         return b;
       },
       &key, "wrong key or tampered header", 0, 0},
      {"sealed key",
       [](Bytes b) {
         b[91] ^= 1;
         return b;
       },
       &key, "wrong key or tampered header", 0, 0},
      {"other master key", [](Bytes b) { return b; }, &other, "wrong key or tampered header", 0, 0},
      {"byte inside record 3",
       [&](Bytes b) {
         // Skips the 5 head bytes and flips a bit in the third byte of ciphertext. Records 0 to 2
         // come before it and are still delivered.
         b[at[3] + 7] ^= 1;
         return b;
       },
       &key, "record 3 failed authentication (tampered or wrong key)", 3, 0},
      {"kind byte of record 2",
       [&](Bytes b) {
         // The kind is stored in the clear, but it is part of the associated data, so changing it
         // fails authentication.
         b[at[2] + 4] = 3;
         return b;
       },
       &key, "record 2 failed authentication (tampered or wrong key)", 2, 0},
      {"records 1 and 2 swapped",
       [&](Bytes b) {
         // Copies record 0, then record 2, record 1 and the rest. Both moved records are intact,
         // yet the one now in position 1 was sealed with index 2, so reading stops there.
         Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at[1]));
         out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at[2]),
                    b.begin() + static_cast<std::ptrdiff_t>(at[3]));
         out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at[1]),
                    b.begin() + static_cast<std::ptrdiff_t>(at[2]));
         out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at[3]), b.end());
         return out;
       },
       &key, "record 1 failed authentication (tampered or wrong key)", 1, 0},
      {"cut inside record head",
       [&](Bytes b) {
         // Leaves 3 of the 5 head bytes, too few even for the length field.
         b.resize(at[4] + 3);
         return b;
       },
       &key, std::nullopt, 4, 3},
      {"cut after 4 head bytes",
       [&](Bytes b) {
         // The length field is complete but the kind byte is gone, so this still isn't a record.
         b.resize(at[4] + 4);
         return b;
       },
       &key, std::nullopt, 4, 4},
      {"cut inside record body",
       [&](Bytes b) {
         // Record 4 holds "four" and takes 5 + 4 + 16 = 25 bytes; without its last byte, 24 are
         // left as trailing.
         b.resize(at[5] - 1);
         return b;
       },
       &key, std::nullopt, 4, at[5] - 1 - at[4]},
      {"length above the bound",
       [&](Bytes b) {
         // One past the largest length allowed. It is treated as a cut tail and not as tampering,
         // so the whole of record 4, 25 bytes, counts as trailing.
         tr::base::store_le(b.data() + at[4], std::uint32_t{kMaxRecordBody + 1});
         return b;
       },
       &key, std::nullopt, 4, at[5] - at[4]},
      {"length 0xFFFFFFFF",
       [&](Bytes b) {
         // The largest 32-bit value: adding the 5 head bytes in 32-bit arithmetic would wrap round
         // to 4. The outcome must be the same as just past the bound.
         tr::base::store_le(b.data() + at[4], std::uint32_t{0xFFFFFFFF});
         return b;
       },
       &key, std::nullopt, 4, at[5] - at[4]},
  };
  // In memory, and from the file a record at a time: the same outcome.
  const auto in_file = ts.dir.path() / "changed.trrec";
  for (const Case& c : cases) {
    const Bytes changed = c.change(good);
    ReadAll r = read_all(*c.key, changed);
    EXPECT_EQ(r.error ? std::optional<std::string>(r.error->message()) : std::nullopt, c.error) << c.name;
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    // After an error `trailing` is still 0 and says nothing about the file.
    if (!r.error) {
      EXPECT_EQ(r.trailing, c.trailing) << c.name;
    }
    write_bytes(in_file, changed);
    ReadAll f = read_all_from_file(*c.key, in_file);
    EXPECT_EQ(f.error, r.error) << c.name;
    EXPECT_EQ(f.records.size(), r.records.size()) << c.name;
    // The size check above doesn't end the test, so the shorter count keeps the index within both
    // lists.
    for (std::size_t i = 0; i < std::min(f.records.size(), r.records.size()); ++i)
      EXPECT_EQ(f.records[i].payload, r.records[i].payload) << c.name << " record " << i;
    EXPECT_EQ(f.trailing, r.trailing) << c.name;
  }
}

// The limit is fixed when the file is opened: the size at that moment, or `up_to` if that is
// smaller.
TEST_F(ContainerTest, AFileIsReadAsFarAsItsSizeWhenOpenedOrAsAsked) {
  auto path = make();
  const Bytes good = file_bytes(path);
  // The end of record 0, the Info record, since its length field comes right after the header.
  const std::size_t first_record_end = kHeaderSize + 5 + tr::base::get_u32le(good, kHeaderSize);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> up_to;
    std::size_t records;
    std::uint64_t trailing;
  };
  // Seven bytes into record 1 are its 5-byte head and 2 bytes of its body, so they are reported as
  // trailing. A limit beyond the file's size is cut back to that size.
  const Case cases[] = {
      {"whole", std::nullopt, 5, 0},
      {"as far as the first record", first_record_end, 1, 0},
      {"into the second record", first_record_end + 7, 1, 7},
      {"beyond its size", good.size() + 100, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open_container_file(ts.store.master_key, path, c.up_to);
    ASSERT_TRUE(reader.ok());
    std::size_t records = 0;
    for (;;) {
      auto r = reader->next();
      ASSERT_TRUE(r.ok());
      if (!r->has_value()) break;
      ++records;
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(reader->trailing_bytes(), c.trailing);
  }
  // What a writer appends after the file was opened is not read.
  auto reader = open_container_file(ts.store.master_key, path);
  ASSERT_TRUE(reader.ok());
  {
    // The reader is already open here; if it went by the current size, these 50 bytes would turn
    // up as trailing or as an error.
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << std::string(50, 'x');
  }
  std::size_t records = 0;
  for (auto r = reader->next(); r.ok() && r->has_value(); r = reader->next()) ++records;
  EXPECT_EQ(records, 5u);
  EXPECT_EQ(reader->trailing_bytes(), 0u);

  auto missing = open_container_file(ts.store.master_key, ts.dir.path() / "none.trrec");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), RecordError::Kind::Io);
}

// Shows that a record can't be moved between recordings, even ones made under the same master key
// and at the same index.
TEST_F(ContainerTest, RecordCopiedFromAnotherRecordingFailsAtItsIndex) {
  auto a = file_bytes(make(test_id(1), "a.trrec"));
  auto b = file_bytes(make(test_id(2), "b.trrec"));
  // Same master key, same positions: only the id differs (and the data key).
  std::size_t r1 = kHeaderSize + 5 + tr::base::get_u32le(a, kHeaderSize);
  // Offsets measured in `a` also fit `b`, because both files hold the same payloads and so have
  // records of the same lengths.
  std::size_t r2 = r1 + 5 + tr::base::get_u32le(a, r1);
  // The header and record 0 come from `a` and still open; record 1 comes from `b` and must be the
  // one that fails.
  Bytes mixed(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(r1));
  mixed.insert(mixed.end(), b.begin() + static_cast<std::ptrdiff_t>(r1), b.begin() + static_cast<std::ptrdiff_t>(r2));
  ReadAll r = read_all(ts.store.master_key, mixed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, RecordError::tampered(1));
}

TEST_F(ContainerTest, EndRecordDoesNotStopReadingAndUnknownKindIsTampered) {
  auto path = ts.dir.path() / "e.trrec";
  auto w = create_recording_file(path, ts.store.master_key, test_id(3), test_info());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(append_record(*w, RecordKind::End, {}).ok());
  ASSERT_TRUE(append_record(*w, RecordKind::Marker, tr::base::as_bytes("m")).ok());
  // The writer seals whatever kind it is given, so this record authenticates; it is the reader
  // that turns down kind 7, and it reports it as tampered.
  ASSERT_TRUE(append_record(*w, static_cast<RecordKind>(7), tr::base::as_bytes("x")).ok());
  // Info, End, Marker and the unknown kind took indexes 0 to 3.
  EXPECT_EQ(w->next_index(), 4u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The counter includes the header and the Info record, not just what was appended here.
  EXPECT_EQ(w->bytes_written(), static_cast<std::uint64_t>(st.st_size));
  ReadAll r = read_all(ts.store.master_key, file_bytes(path));
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].kind, RecordKind::End);
  EXPECT_TRUE(r.records[1].payload.empty());
  EXPECT_EQ(r.records[2].kind, RecordKind::Marker);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, RecordError::tampered(3));
}

// A side file is a 12-byte nonce followed by the sealed content, bound to a caller's text as
// associated data. Reading it needs both the same master key and the same text.
TEST_F(ContainerTest, SidecarFiles) {
  const auto& key = ts.store.master_key;
  auto path = ts.dir.path() / "abc.meta";
  ASSERT_TRUE(write_sealed_file(key, path, "abc", tr::base::as_bytes("hello")).ok());
  auto back = read_sealed_file(key, path, "abc");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(back->begin(), back->end()), "hello");
  Bytes raw = file_bytes(path);
  EXPECT_EQ(raw.size(), 12u + 5 + 16);
  // The sidecar key is HKDF-SHA-256 with a zero salt and the master key, not the master key itself.
  SecretKey sk = sidecar_key(key);
  EXPECT_FALSE(sk == key);
  Bytes plain(5);
  unsigned long long len = 0;
  // The associated data is the three letters alone, without a terminating zero.
  EXPECT_EQ(
      crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, raw.data() + 12, raw.size() - 12,
                                                reinterpret_cast<const std::uint8_t*>("abc"), 3, raw.data(), sk.data()),
      0);
  // Each write draws a new nonce.
  ASSERT_TRUE(write_sealed_file(key, path, "abc", tr::base::as_bytes("hello")).ok());
  EXPECT_NE(file_bytes(path), raw);
  // No temporary is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(ts.dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string aad;
    const SecretKey* key;
    std::string error;
  };
  const SecretKey other = test_key(3);
  // The cases share one file and run in order: the first two need it intact, the next two
  // overwrite it, and the last removes it. A new case that needs a readable file must come before
  // them or write `raw` back.
  std::vector<Case> cases = {
      {"other associated data", [] {}, "abd", &key, "wrong key or tampered header"},
      {"other master key", [] {}, "abc", &other, "wrong key or tampered header"},
      {"11 bytes", [&] { write_bytes(path, ByteView(raw.data(), 11)); }, "abc", &key, "wrong key or tampered header"},
      {"changed byte",
       [&] {
         Bytes b = raw;
         // Byte 14 is the third byte of ciphertext, after the 12-byte nonce.
         b[14] ^= 1;
         write_bytes(path, b);
       },
       "abc", &key, "wrong key or tampered header"},
      {"missing", [&] { std::filesystem::remove(path); }, "abc", &key, "i/o: No such file or directory"},
  };
  for (const Case& c : cases) {
    c.prepare();
    auto r = read_sealed_file(*c.key, path, c.aad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Fixes both texts of each error. Policy errors show their text without a prefix, unlike the i/o,
// mp4, json and credential store ones, while `debug()` names the kind in each case.
TEST(RecordErrorTest, DisplayTexts) {
  struct Case {
    RecordError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {RecordError::io("Permission denied"), "i/o: Permission denied", "Io(\"Permission denied\")"},
      {RecordError::mp4("HEVC stream without VPS"), "mp4: HEVC stream without VPS", "Mp4(\"HEVC stream without VPS\")"},
      {RecordError::bad_magic(), "not an Tovak Remote recording", "BadMagic"},
      {RecordError::version(2), "unsupported recording version 2", "Version(2)"},
      {RecordError::key(), "wrong key or tampered header", "Key"},
      {RecordError::tampered(3), "record 3 failed authentication (tampered or wrong key)", "Tampered(3)"},
      {RecordError::no_parameter_sets(), "no keyframe with parameter sets seen yet", "NoParameterSets"},
      {RecordError::json("missing field `bytes`"), "json: missing field `bytes`", "Json(\"missing field `bytes`\")"},
      {RecordError::not_found("abc"), "recording abc not found", "NotFound(\"abc\")"},
      {RecordError::policy("invalid attachment kind a/b"), "invalid attachment kind a/b",
       "Policy(\"invalid attachment kind a/b\")"},
      {RecordError::keystore("no daemon"), "credential store: no daemon", "Keystore(\"no daemon\")"},
      {RecordError::rng(), "random number generator failed", "Rng"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace tr::record

namespace tr::record {
namespace {

// A write cut short (here by the file-size limit, as a full disk would) leaves
// the counters as they were and no partial record behind, so the next append
// still lands on a record boundary and every record stays readable.
TEST(ContainerWriteFailure, FailedAppendLeavesNoPartialRecord) {
  TestStore ts;
  auto path = ts.dir.path() / "f.trrec";
  auto w = create_recording_file(path, ts.store.master_key, test_id(5), test_info());
  ASSERT_TRUE(w.ok());
  // The length of the header plus the Info record, which the file must return to after the failed
  // append.
  const std::uint64_t before = w->bytes_written();
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG, which is
  // the error expected below.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The append needs 5 + 1000 + 16 = 1021 bytes and only 100 fit, so the failure can come after
  // part of the record has reached the file.
  small.rlim_cur = before + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = append_record(*w, RecordKind::Fragment, Bytes(1000, 0x11));
  // The limit covers the whole process, so it is lifted before the result is checked; a failed
  // ASSERT further down would otherwise leave it in force for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "i/o: File too large");
  // Still 1: the failed record used up no index.
  EXPECT_EQ(w->next_index(), 1u);
  EXPECT_EQ(w->bytes_written(), before);
  EXPECT_EQ(std::filesystem::file_size(path), before);

  // The retry takes index 1. The read below would fail at record 1 if bytes of the first attempt
  // were left, or if the index had moved on.
  ASSERT_TRUE(append_record(*w, RecordKind::Fragment, Bytes(1000, 0x22)).ok());
  ReadAll all = read_all(ts.store.master_key, file_bytes(path));
  EXPECT_FALSE(all.error);
  ASSERT_EQ(all.records.size(), 2u);
  EXPECT_EQ(all.records[1].payload, Bytes(1000, 0x22));
  EXPECT_EQ(all.trailing, 0u);
}

}  // namespace
}  // namespace tr::record
