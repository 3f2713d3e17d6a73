/*
 * Exercises the engine's store file from end to end: its exact JSON form, loading, saving, code
 * renewal, the recent list and the identity values made for a new device. Most file tests put a
 * known text in a fresh temporary folder, call load_store with a chosen time, and compare the
 * result both in memory and on disk. Because the time is passed in, expiry can be tested to the
 * millisecond without waiting. sample_store is the common fixture, and the encoder's output for it
 * is pinned byte by byte first, since later tests use encode_store as their measure.
 */
#include "tr/engine/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "tr/base/file.hpp"
#include "tr_engine_test_util.hpp"

namespace tr::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Nine digits with no leading zero: "123456789" passes, "012345678" does not.
bool is_device_id(const std::string& s) {
  if (s.size() != 9 || s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Two groups of three around a dash at index 3, as in "ABC-DEF". The alphabet leaves out I, O, 0
// and 1, so a code containing one of them is refused.
bool is_one_time_code(const std::string& s) {
  static const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  if (s.size() != 7 || s[3] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 3 && alphabet.find(s[i]) == std::string::npos) return false;
  return true;
}

// Uses values other than the defaults for quality, codec and theme, so a field lost on the way
// shows up, and a name with quotes, so escaping is tested. The code expires at 1700000600000;
// tests that load this store and expect it back unchanged must pass an earlier time.
StoreData sample_store() {
  StoreData d;
  d.device_id = "123456789";
  d.device_name = "Studio \"A\"";
  d.one_time_code = "ABC-DEF";
  d.code_issued_at = 1700000000000;
  d.settings.quality = session::Quality::Speed;
  d.settings.codec = session::CodecPreference::Hevc;
  d.settings.unattended_access = {true, true};
  d.settings.two_factor_enabled = true;
  d.settings.theme = Theme::Dark;
  d.recent.push_back({"987654321", "Laptop", session::DeviceOs::Windows, 1700000001000, 42});
  return d;
}

TEST(StoreFile, EncodesTheExactBytes) {
  // Key order, two-space indentation, escaped quotes and the missing final newline are all part of
  // the expected form.
  const std::string expected =
      "{\n"
      "  \"deviceId\": \"123456789\",\n"
      "  \"deviceName\": \"Studio \\\"A\\\"\",\n"
      "  \"oneTimeCode\": \"ABC-DEF\",\n"
      "  \"codeIssuedAt\": 1700000000000,\n"
      "  \"settings\": {\n"
      "    \"quality\": \"speed\",\n"
      "    \"codec\": \"hevc\",\n"
      "    \"unattendedAccess\": {\n"
      "      \"enabled\": true,\n"
      "      \"passwordSet\": true\n"
      "    },\n"
      "    \"twoFactorEnabled\": true,\n"
      "    \"theme\": \"dark\"\n"
      "  },\n"
      "  \"recent\": [\n"
      "    {\n"
      "      \"deviceId\": \"987654321\",\n"
      "      \"name\": \"Laptop\",\n"
      "      \"os\": \"windows\",\n"
      "      \"connectedAt\": 1700000001000,\n"
      "      \"durationSec\": 42\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(encode_store(sample_store()), expected);
}

TEST(StoreFile, NewStoreIsWrittenWithDefaultsAndOwnerOnly) {
  TempDir dir;
  const std::uint64_t now = 1'700'000'000'000;
  auto store = load_store(dir.path(), now);
  ASSERT_TRUE(store.ok()) << store.error().message();
  const StoreData& d = store->data;
  EXPECT_TRUE(is_device_id(d.device_id)) << d.device_id;
  EXPECT_TRUE(is_one_time_code(d.one_time_code)) << d.one_time_code;
  EXPECT_EQ(d.code_issued_at, now);
  EXPECT_EQ(d.device_name, default_device_name());
  // Comparing with Settings{} alone would still pass if a default changed, so three defaults are
  // also named one by one.
  EXPECT_EQ(d.settings, Settings{});
  EXPECT_EQ(d.settings.quality, session::Quality::Balanced);
  EXPECT_EQ(d.settings.codec, session::CodecPreference::Auto);
  EXPECT_EQ(d.settings.theme, Theme::System);
  EXPECT_TRUE(d.recent.empty());

  const fs::path file = dir.path() / "engine-store.json";
  EXPECT_EQ(store->path, file);
  auto bytes = base::read_file(file);
  ASSERT_TRUE(bytes.ok());
  // Loading from an empty folder has already saved the new store; no separate save call is needed.
  EXPECT_EQ(*bytes, encode_store(d));
  EXPECT_NE(bytes->find("\"recent\": []"), std::string::npos);
  EXPECT_NE(bytes->back(), '\n');
  // A leftover .tmp file would mean that the save did not finish its replacement step.
  EXPECT_FALSE(fs::exists(dir.path() / "engine-store.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StoreFile, RoundTripDropsUnknownKeysAndRewritesTheSameBytes) {
  TempDir dir;
  std::string text = encode_store(sample_store());
  // Position 1 is just after the opening brace. One unknown key goes in at the top level with
  // nested content, the other inside settings, so both levels must skip what they do not know.
  text.insert(1, "\"extra\": {\"nested\": [1, 2]},");
  auto settings_at = text.find("\"quality\"");
  text.insert(settings_at, "\"future\": 7, ");
  write_text(dir.path() / "engine-store.json", text);

  // One second after the issue time, so the code is kept and the whole store can be compared with
  // the sample.
  auto store = load_store(dir.path(), 1700000000000 + 1000);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ(store->data, sample_store());
  auto first = base::read_file(store->path);
  ASSERT_TRUE(first.ok());
  // The file is read before save_store is called, so it was the load that rewrote it without the
  // unknown keys.
  EXPECT_EQ(*first, encode_store(sample_store()));

  ASSERT_TRUE(save_store(*store).ok());
  auto second = base::read_file(store->path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
}

struct CorruptCase {
  const char* name;
  std::string text;
};

// Removes the first occurrence only. The check catches a search text that no longer matches the
// encoder's output, which would leave the case without the damage it is named for.
std::string without(std::string text, const std::string& line) {
  auto at = text.find(line);
  EXPECT_NE(at, std::string::npos) << line;
  text.erase(at, line.size());
  return text;
}

// Also changes only the first match, so the search text must not appear earlier in the file: "42"
// is found first in durationSec, and the full issue time differs from connectedAt.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(StoreFile, InvalidFileIsReportedAndLeftUntouched) {
  const std::string good = encode_store(sample_store());
  // Each row damages one thing in an otherwise good text. Where a key is to be missing, the rest
  // stays valid JSON: "recent" is renamed to "x" instead of cutting out its list. The value
  // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit number can
  // hold.
  const CorruptCase cases[] = {
      {"empty file", ""},
      {"not json", "hello"},
      {"array at top", "[]"},
      {"missing deviceId", without(good, "\"deviceId\": \"123456789\",\n")},
      {"missing recent", replaced(good, ",\n  \"recent\": [", ", \"x\": [")},
      {"missing nested passwordSet", without(good, ",\n      \"passwordSet\": true")},
      {"missing theme", without(good, ",\n    \"theme\": \"dark\"")},
      {"missing durationSec in recent", without(good, ",\n      \"durationSec\": 42")},
      {"duplicate key", replaced(good, "\"oneTimeCode\"", "\"deviceId\": \"1\", \"oneTimeCode\"")},
      {"unknown quality", replaced(good, "\"speed\"", "\"ultra\"")},
      {"theme in wrong case", replaced(good, "\"dark\"", "\"Dark\"")},
      {"unknown os", replaced(good, "\"windows\"", "\"beos\"")},
      {"negative issue time", replaced(good, "1700000000000", "-1")},
      {"fractional duration", replaced(good, "42", "42.5")},
      {"issue time beyond 64 bits", replaced(good, "1700000000000", "18446744073709551616")},
      {"text after the object", good + " x"},
      {"settings not an object", replaced(good, "\"settings\": {", "\"settings\": 1, \"s\": {")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "engine-store.json";
    write_text(file, c.text);
    auto store = load_store(dir.path(), 1700000000000);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind, StoreError::Kind::Corrupt);
    const std::string prefix = "The local engine store at " + file.string() + " is corrupt (";
    const std::string suffix = "). Delete it to start fresh.";
    const std::string& msg = store.error().message();
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    ASSERT_GE(msg.size(), prefix.size() + suffix.size());
    EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix);
    // Strictly longer than prefix and suffix together, so there is some reason between the
    // brackets.
    EXPECT_GT(msg.size(), prefix.size() + suffix.size()) << "the reader's reason is missing";
    auto after = base::read_file(file);
    ASSERT_TRUE(after.ok());
    // A corrupt file must survive the failed load byte for byte, because the message leaves it to
    // the person to delete it.
    EXPECT_EQ(*after, c.text);
  }
}

TEST(StoreFile, MissingKeyIsNamedInTheReason) {
  // The text stays valid JSON after the cut, so the error comes from the missing key and not from
  // the syntax.
  auto decoded = decode_store(without(encode_store(sample_store()), "\"deviceName\": \"Studio \\\"A\\\"\",\n"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text, "missing field `deviceName`");
}

TEST(StoreFile, CodeIsReplacedOnceItReachesItsExpiry) {
  const std::uint64_t issued = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t now;
    bool rotated;
  };
  // A code lasts 600,000 ms, and the end is exclusive: at 599,999 it is kept, at 600,000 it is
  // replaced. In the last row the clock is behind the issue time; a plain unsigned now minus
  // issued would wrap to a huge age and replace the code wrongly.
  const Case cases[] = {
      {"one ms before expiry keeps the code", issued + 599'999, false},
      {"exactly at expiry rotates", issued + 600'000, true},
      {"long after expiry rotates", issued + 86'400'000, true},
      {"issue time in the future is kept", issued - 5'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "engine-store.json", encode_store(sample_store()));
    auto store = load_store(dir.path(), c.now);
    ASSERT_TRUE(store.ok()) << store.error().message();
    if (c.rotated) {
      EXPECT_EQ(store->data.code_issued_at, c.now);
      EXPECT_EQ(store->data.one_time_code.size(), 7u);
    } else {
      EXPECT_EQ(store->data.code_issued_at, issued);
      EXPECT_EQ(store->data.one_time_code, "ABC-DEF");
    }
    // Whether or not the code was replaced, memory and file must agree after the load.
    auto on_disk = base::read_file(store->path);
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, encode_store(store->data));
  }
}

TEST(StoreFile, UnreadableFileIsTreatedAsAbsent) {
  TempDir dir;
  // A folder in place of the file cannot be read; the save then cannot replace it.
  fs::create_directories(dir.path() / "engine-store.json");
  auto store = load_store(dir.path(), 5);
  ASSERT_FALSE(store.ok());
  // The failure is reported as a save error, not as corruption: the unreadable path counted as no
  // store, and writing the new one failed.
  EXPECT_EQ(store.error().kind, StoreError::Kind::Save);
  // Only the fixed beginning is compared, since the reason after the colon comes from the system.
  const std::string unsaved = "Could not save engine state to " + (dir.path() / "engine-store.json").string() + ": ";
  EXPECT_EQ(store.error().message().rfind(unsaved, 0), 0u) << store.error().message();

  // Opened for a start, the new store serves all the same, with the failed
  // save beside it.
  auto opened = open_store(dir.path(), 5);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(is_device_id(opened->store.data.device_id));
  // The store in memory is a newly made one, stamped with the time passed in.
  EXPECT_EQ(opened->store.data.code_issued_at, 5u);
  ASSERT_TRUE(opened->unsaved.has_value());
  EXPECT_EQ(opened->unsaved->kind, StoreError::Kind::Save);
  EXPECT_EQ(opened->unsaved->message().rfind(unsaved, 0), 0u) << opened->unsaved->message();
}

// The person's program and the host service agent start at the same moment
// on one home: each has the store, and it is one store (one device ID, one
// code), the one on disk, whether it was still to be made or had a code to
// renew.
TEST(StoreFile, StartsAtTheSameMomentShareOneStore) {
  struct Case {
    const char* name;
    // The store on disk before the starts; empty means that no file is written.
    std::optional<StoreData> before;
  };
  StoreData expired = sample_store();
  // Issued at 1 ms and loaded at 1,700,000,000,000, so every start finds the code expired and
  // wants to renew it.
  expired.code_issued_at = 1;
  const Case cases[] = {{"no store yet", std::nullopt}, {"a store whose code has expired", expired}};
  // A clash depends on timing, so one round proves little; each case is repeated with a new
  // folder.
  constexpr int kRounds = 40;
  constexpr int kStarts = 3;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      TempDir dir;
      if (c.before) write_text(dir.path() / "engine-store.json", encode_store(*c.before));
      // Sized before the threads begin, and each thread writes only its own index, so the results
      // need no lock.
      std::vector<std::optional<EngineStore>> loaded(kStarts);
      std::vector<std::string> errors(kStarts);
      std::atomic<int> ready{0};
      {
        // The jthreads join when this block closes, so the results are complete before they are
        // read below.
        std::vector<std::jthread> starts;
        for (int i = 0; i < kStarts; ++i) {
          starts.emplace_back([&, i] {
            // Each thread announces itself and then spins until all three are there, which brings
            // the loads as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < kStarts) std::this_thread::yield();
            auto store = load_store(dir.path(), 1'700'000'000'000);
            if (store)
              loaded[i] = std::move(*store);
            else
              errors[i] = store.error().message();
          });
        }
      }
      for (int i = 0; i < kStarts; ++i) ASSERT_TRUE(loaded[i].has_value()) << "start " << i << ": " << errors[i];
      const auto on_disk = base::read_file(dir.path() / "engine-store.json");
      ASSERT_TRUE(on_disk.ok());
      // Comparing every result with the file also compares them with one another, so no start may
      // keep an ID or code that another has overwritten.
      for (int i = 0; i < kStarts; ++i) EXPECT_EQ(encode_store(loaded[i]->data), *on_disk) << "start " << i;
      if (c.before) {
        // Renewing the code must not give the device a new ID. The other starts are covered by the
        // comparison with the file.
        EXPECT_EQ(loaded[0]->data.device_id, c.before->device_id);
      }
    }
  }
}

TEST(StoreFile, SaveReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  // A regular file where a folder is needed makes creating "sub" beneath it fail, whatever the
  // user's rights.
  write_text(dir.path() / "blocker", "x");
  EngineStore store{dir.path() / "blocker" / "sub" / "engine-store.json", sample_store()};
  auto saved = save_store(store);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, StoreError::Kind::CreateFolder);
  EXPECT_EQ(saved.error().message().rfind("Could not create " + (dir.path() / "blocker" / "sub").string() + ": ", 0),
            0u)
      << saved.error().message();
}

TEST(StoreFile, SaveCreatesMissingFolders) {
  TempDir dir;
  EngineStore store{dir.path() / "a" / "b" / "engine-store.json", sample_store()};
  ASSERT_TRUE(save_store(store).ok());
  EXPECT_TRUE(fs::exists(store.path));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "engine-store.json.tmp"));
}

TEST(StoreFile, FoldersItCreatesAreOwnerOnlyWhateverTheMask) {
  // The data folder also holds the device key.
  TempDir dir;
  EngineStore store{dir.path() / "a" / "b" / "engine-store.json", sample_store()};
  // With a mask of 0 the system removes no permission bits, so the result shows the mode the save
  // itself asks for. The mask belongs to the whole process, so it is put back before any assertion
  // can leave the test early.
  const mode_t old_mask = ::umask(0);
  const bool saved = save_store(store).ok();
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  // Both levels were created by the save, and the outer one must be as closed as the inner one.
  for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(StoreRecent, LongListLoadsWholeAndIsCutWhenTheNextEntryArrives) {
  StoreData d = sample_store();
  d.recent.clear();
  // Builds 25 entries, newest first, with times from 1000 down to 976, five more than the list
  // keeps after an addition.
  for (int i = 0; i < 25; ++i)
    d.recent.push_back({std::to_string(100000000 + i), "Peer " + std::to_string(i), session::DeviceOs::Linux,
                        static_cast<std::uint64_t>(1000 - i), 1});
  TempDir dir;
  write_text(dir.path() / "engine-store.json", encode_store(d));
  auto store = load_store(dir.path(), 1700000000000);
  ASSERT_TRUE(store.ok());
  // Loading does not shorten the list; only add_recent_connection does.
  ASSERT_EQ(store->data.recent.size(), 25u);

  add_recent_connection(store->data, {"555555555", "Newest", session::DeviceOs::Ios, 2000, 3});
  ASSERT_EQ(store->data.recent.size(), 20u);
  EXPECT_EQ(store->data.recent.front().name, "Newest");
  // The new entry takes one of the 20 places, so Peer 0 to Peer 18 move down by one and Peer 19 to
  // Peer 24 are dropped.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(store->data.recent[i + 1].name, "Peer " + std::to_string(i));
}

TEST(StoreRecent, ShortListKeepsEverything) {
  StoreData d;
  for (int i = 0; i < 3; ++i) add_recent_connection(d, {std::to_string(i), "n", session::DeviceOs::Macos, 0, 0});
  ASSERT_EQ(d.recent.size(), 3u);
  // All times are 0 here, so the order comes from insertion at the front and not from sorting by
  // time.
  EXPECT_EQ(d.recent.front().device_id, "2");
  EXPECT_EQ(d.recent.back().device_id, "0");
}

TEST(StoreRecent, ADeviceMetAgainKeepsEachOfItsSessions) {
  StoreData d;
  const char* ids[] = {"111111111", "222222222", "111111111", "111111111"};
  for (std::uint64_t at = 0; at < 4; ++at) add_recent_connection(d, {ids[at], "n", session::DeviceOs::Linux, at, 0});
  ASSERT_EQ(d.recent.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The entry added at time 3 is at index 0 and the one at time 0 is at index 3. Device
    // 111111111 appears three times, so entries are not merged by ID.
    EXPECT_EQ(d.recent[i].connected_at, 3 - i) << "newest first";
    EXPECT_EQ(d.recent[i].device_id, ids[3 - i]);
  }
}

TEST(StoreIdentity, DeviceNameFromTheHostName) {
  struct Case {
    const char* name;
    // The bytes as the host name call leaves them, including the ending zero; empty stands for a
    // call that failed.
    std::optional<std::string> raw;
    std::string expected;
  };
  // Lengths are given by hand because a string built from a plain literal would stop at its first
  // zero byte. The name ends at that zero, so "studio\0junk" gives "studio", and a buffer without
  // one is refused. Every trailing .local is removed, and an empty result falls back to "This
  // computer". The byte 0xFF becomes the three-byte replacement character; its literal is split so
  // that the following c is not read as part of the hex escape.
  const Case cases[] = {
      {"plain name", std::string("studio\0junk", 11), "studio"},
      {"one .local suffix", std::string("studio.local\0", 13), "studio"},
      {"two .local suffixes", std::string("studio.local.local\0", 19), "studio"},
      {"exactly .local", std::string(".local\0", 7), "This computer"},
      {"call failed", std::nullopt, "This computer"},
      {"no zero byte in the buffer", std::string(256, 'a'), "This computer"},
      {"empty name", std::string("\0", 1), "This computer"},
      {"invalid utf-8 replaced",
       std::string("ab\xff"
                   "c\0",
                   5),
       "ab\xEF\xBF\xBD"
       "c"},
      {"suffix in the middle stays", std::string("a.local.b\0", 10), "a.local.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> raw;
    // The view carries its length, so zero bytes inside the text reach the function.
    if (c.raw) raw = std::string_view(*c.raw);
    EXPECT_EQ(device_name_from_host_bytes(raw), c.expected);
  }
}

TEST(StoreIdentity, FreshValuesHaveTheirShapes) {
  // The values vary from call to call, so many are drawn to catch a shape that is wrong only now
  // and then.
  for (int i = 0; i < 200; ++i) {
    auto id = new_device_id();
    ASSERT_TRUE(is_device_id(id)) << id;
    auto code = new_one_time_code();
    ASSERT_TRUE(is_one_time_code(code)) << code;
  }
}

TEST(StoreIdentity, RotationStampsTheGivenTime) {
  EngineStore store{"unused", sample_store()};
  store_rotate_code(store, 77);
  EXPECT_EQ(store.data.code_issued_at, 77u);
  auto id = identity_from_store(store.data);
  // Expiry is worked out from the issue time: 77 + 600,000 = 600,077, the same lifetime the
  // loading test uses.
  EXPECT_EQ(id.code_expires_at, 77u + 600000u);
  EXPECT_EQ(id.os, session::DeviceOs::Linux);
  EXPECT_EQ(id.one_time_code, store.data.one_time_code);
}

}  // namespace
}  // namespace tr::engine
