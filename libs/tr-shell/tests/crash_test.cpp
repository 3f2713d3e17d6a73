/*
 * Tests crash reporting from its settings file to the reports handed to an uplink. The first tests
 * cover the pure parts: reading and writing settings, cleaning text, the report's JSON, the hash,
 * client ids and the settings folder. The CrashReporter tests then work on a temporary folder and
 * a FakeUplink, which collects reports in memory under a mutex, so nothing is sent over the
 * network.
 */
#include "tr/shell/crash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>

#include "tr/base/file.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::shell {
namespace {

// A settings text counts only if both values are present once and have the right type; anything
// else must give nullopt, which the reporter treats as off. The array form is read by position, so
// it needs exactly two elements.
TEST(CrashCfg, StrictReading) {
  struct Case {
    std::string_view name, text;
    std::optional<CrashCfg> expected;
  } cases[] = {
      {"object", R"({"enabled": true, "client_id": "0123456789abcdef"})", CrashCfg{true, "0123456789abcdef"}},
      {"written form", "{\n  \"enabled\": false,\n  \"client_id\": \"\"\n}", CrashCfg{false, ""}},
      {"other keys ignored", R"({"x":1,"enabled":true,"client_id":"a"})", CrashCfg{true, "a"}},
      {"two-element array", R"([true,"a"])", CrashCfg{true, "a"}},
      {"only enabled true means off", R"({"enabled": true})", std::nullopt},
      {"client_id twice means off", R"({"enabled":true,"client_id":"a","client_id":"b"})", std::nullopt},
      {"enabled as text", R"({"enabled":"true","client_id":"a"})", std::nullopt},
      {"enabled as number", R"({"enabled":1,"client_id":"a"})", std::nullopt},
      {"id as number", R"({"enabled":true,"client_id":5})", std::nullopt},
      {"three-element array", R"([true,"a",1])", std::nullopt},
      {"trailing text", R"({"enabled":true,"client_id":"a"} x)", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "{\"enabled\":true,\"client_id\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_crash_cfg(c.text), c.expected);
  }
}

// Checks both directions against one exact text, with two-space indents and no final newline. The
// last case shows that a quote inside the id is escaped on writing and restored on reading.
TEST(CrashCfg, PrettyWrittenFormReadsBack) {
  struct Case {
    CrashCfg cfg;
    std::string_view text;
  } cases[] = {
      {{true, "00ff00ff00ff00ff"}, "{\n  \"enabled\": true,\n  \"client_id\": \"00ff00ff00ff00ff\"\n}"},
      {{false, ""}, "{\n  \"enabled\": false,\n  \"client_id\": \"\"\n}"},
      {{false, "a\"b"}, "{\n  \"enabled\": false,\n  \"client_id\": \"a\\\"b\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_crash_cfg(c.cfg), c.text);
    EXPECT_EQ(parse_crash_cfg(c.text), c.cfg);
  }
}

// The limit counts characters, not bytes, and applies before trimming. With a limit of 6, four
// blanks and "abcdef" are cut to four blanks and "ab", and trimming leaves "ab".
TEST(CrashSanitize, CutsReplacesControlsAndTrims) {
  const std::string long_message(2500, 'm');
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"2500 characters cut to 2000", long_message, 2000, std::string(2000, 'm')},
      {"line feed becomes a blank", "a\nb", 2000, "a b"},
      {"CR, tab, NUL, DEL, C1 become blanks", std::string("a\r\t", 3) + std::string(1, '\0') + "\x7F\xC2\x85z", 2000,
       "a     z"},
      {"x with two blanks each side", "  x  ", 32, "x"},
      {"leading blanks use up the allowance", "    abcdef", 6, "ab"},
      {"non-ASCII counts one", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"Unicode white space trimmed", "\xE3\x80\x80x\xC2\xA0", 10, "x"},
      {"cut before trim: controls at the cut end vanish", "ab\n\ncd", 4, "ab"},
      {"invalid UTF-8 repaired", "a\xFF", 10, "a\xEF\xBF\xBD"},
      {"empty", "", 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crash_sanitize(c.text, c.limit), c.expected);
  }
}

TEST(CrashReport, SentCompactWithSortedKeys) {
  // The values are given in member order, starting with the kind and ending with the client id,
  // while the expected text has its keys in alphabetical order.
  CrashReport r{"panic", "boom", "at x", "trcc", "0.1.1", "linux-x86_64", "abc"};
  EXPECT_EQ(
      r.to_text(),
      R"({"client_id":"abc","kind":"panic","message":"boom","os":"linux-x86_64","stack":"at x","tag":"trcc","version":"0.1.1"})");
}

TEST(SipHash, PublishedVectorsOfTheTwoFourVariant) {
  // The reference implementation's vectors: key 00..0f, message 00..(n-1).
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  base::Bytes msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
  // SipHash works on eight-byte words, so the lengths cover an empty message, exactly one word,
  // and one word followed by a seven-byte tail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash(2, 4, key, base::ByteView(msg).first(c.length)), c.expected);
  }
  // The same key and message must hash differently with other round counts, which would catch a
  // siphash13 that merely ran the 2-4 variant.
  EXPECT_NE(siphash13(key, msg), siphash(2, 4, key, msg));
}

TEST(ClientId, SixteenLowerCaseHexDigitsEachTimeNew) {
  const std::string a = generate_client_id(), b = generate_client_id();
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Guards against a fixed id, which would pass the length and digit checks above.
  EXPECT_NE(a, b);
}

TEST(CrashConfigDir, FollowsXdgThenHomeThenTheWorkingFolder) {
  struct Case {
    std::string_view name;
    const char* xdg;
    const char* home;
    std::filesystem::path expected;
  } cases[] = {
      {"XDG config home", "/x/cfg", "/home/u", "/x/cfg/tovak-remote"},
      {"relative XDG ignored", "cfg", "/home/u", "/home/u/.config/tovak-remote"},
      {"home", nullptr, "/home/u", "/home/u/.config/tovak-remote"},
      {"nothing set", nullptr, nullptr, "./.config/tovak-remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both overrides last for one pass of the loop and must still be in scope when the folder is
    // computed.
    testsupport::EnvVar xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(crash_config_dir(), c.expected);
  }
}

// An uplink that records reports instead of sending them.
struct FakeUplink {
  // Guards reports, which upload may fill from another thread. The sent count and last error are
  // read without it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<base::Json> reports;
  std::uint64_t sent = 0;
  std::optional<std::string> last_error;

  // The callbacks keep a pointer to this object, so it must outlive the reporter. The tests
  // declare it before the reporter, which makes it the later one to be destroyed.
  CrashUplink uplink() {
    CrashUplink u;
    u.upload = [this](base::Json r) {
      std::lock_guard lock(mutex);
      reports.push_back(std::move(r));
      cv.notify_all();
    };
    u.base_url = [] { return std::string("http://127.0.0.1:9"); };
    u.sent_count = [this] { return sent; };
    u.last_error = [this] { return last_error; };
    return u;
  }
  // Returns as soon as at least n reports are in, and false after ten seconds. The predicate is
  // tested before waiting, so a report that arrived earlier is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
  }
};

TEST(CrashReporter, FirstStartWithoutAFile) {
  testsupport::TempDir dir("tr-crash");
  FakeUplink up;
  CrashReporter r(dir.path() / "cfg", up.uplink());
  EXPECT_EQ(base::dump_json(r.status().to_json()),
            R"({"enabled":false,"endpoint":"http://127.0.0.1:9/v1/crash","sent":0,"lastError":null})");
  // Changed after the reporter was built, to show that status asks the uplink anew rather than
  // keeping the first answer.
  up.last_error = "HTTP 500";
  EXPECT_EQ(r.status().to_json()["lastError"], "HTTP 500");
}

TEST(CrashReporter, TurningOnWritesAnOwnerOnlyFileWithANewIdThatStays) {
  testsupport::TempDir dir("tr-crash");
  FakeUplink up;
  // Neither level exists yet, so turning reports on has to create both folders.
  const auto folder = dir.path() / "a" / "b";
  CrashReporter r(folder, up.uplink());
  auto on = r.set_enabled(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on->enabled);
  auto text = base::read_file(folder / kCrashConfigFile);
  ASSERT_TRUE(text.ok());
  auto cfg = parse_crash_cfg(*text);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->enabled);
  EXPECT_EQ(cfg->client_id.size(), 16u);
  EXPECT_EQ(*text, format_crash_cfg(*cfg));
  struct stat st {};
  ASSERT_EQ(::stat((folder / kCrashConfigFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(r.set_enabled(false).ok());
  // Turning reports off keeps the id in the file, and turning them on again must reuse it instead
  // of making a new one.
  EXPECT_EQ(parse_crash_cfg(*base::read_file(folder / kCrashConfigFile)), (CrashCfg{false, cfg->client_id}));
  ASSERT_TRUE(r.set_enabled(true).ok());
  EXPECT_EQ(parse_crash_cfg(*base::read_file(folder / kCrashConfigFile)), (CrashCfg{true, cfg->client_id}));
}

TEST(CrashReporter, AnOlderLooseFileBecomesOwnerOnly) {
  testsupport::TempDir dir("tr-crash");
  FakeUplink up;
  // The file starts out readable by everyone and without either setting. Setting its mode
  // explicitly keeps the starting point independent of the umask.
  const auto file = dir.path() / kCrashConfigFile;
  { std::ofstream(file) << "{}"; }
  ::chmod(file.c_str(), 0644);
  CrashReporter r(dir.path(), up.uplink());
  ASSERT_TRUE(r.set_enabled(true).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashReporter, AFolderThatCannotBeMadeFailsAndChangesNothing) {
  testsupport::TempDir dir("tr-crash");
  FakeUplink up;
  { std::ofstream(dir.path() / "file") << "x"; }
  // The parent is a regular file, so creating the folder fails with the system's "Not a directory"
  // text, and the reporter must stay off.
  CrashReporter r(dir.path() / "file" / "sub", up.uplink());
  auto failed = r.set_enabled(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Not a directory");
  EXPECT_FALSE(r.is_enabled());
}

TEST(CrashReporter, SettingsAreReadOnceAndDamagedOnesMeanOff) {
  struct Case {
    std::string_view name, content;
    bool enabled;
  } cases[] = {
      {"on", R"({"enabled":true,"client_id":"abc"})", true},
      {"only enabled", R"({"enabled":true})", false},
      {"duplicate key", R"({"enabled":true,"enabled":true,"client_id":"abc"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("tr-crash");
    { std::ofstream(dir.path() / kCrashConfigFile) << c.content; }
    FakeUplink up;
    CrashReporter r(dir.path(), up.uplink());
    // The first answer comes from the original content. The file is then rewritten to say off, and
    // in the "on" case the second answer must still be true.
    EXPECT_EQ(r.is_enabled(), c.enabled);
    { std::ofstream(dir.path() / kCrashConfigFile) << R"({"enabled":false,"client_id":""})"; }
    EXPECT_EQ(r.is_enabled(), c.enabled) << "read once per process";
    // The file stays as the user left it.
  }
}

TEST(CrashReporter, ReportsGoOutOnlyWhileOnWithTheirFieldsCut) {
  testsupport::TempDir dir("tr-crash");
  FakeUplink up;
  CrashReporter r(dir.path(), up.uplink());
  // While reports are off, submit succeeds but drops the report. The exact count of two further
  // down would expose one that had been kept.
  ASSERT_TRUE(r.submit("js", "off", "", "").ok());
  r.report_failure("off too", "f.cpp:1:1", "frame");
  ASSERT_TRUE(r.set_enabled(true).ok());
  const std::string id = parse_crash_cfg(*base::read_file(dir.path() / kCrashConfigFile))->client_id;

  ASSERT_TRUE(r.submit("  js-rejection  ", "line1\nline2", "", "").ok());
  // Waiting here before the second report fixes the order, so that the checks below can use
  // indexes 0 and 1.
  ASSERT_TRUE(up.wait_for(1));
  r.report_failure("boom", "main.cpp:10:5", "frame0\nframe1");
  ASSERT_TRUE(up.wait_for(2));
  // The reports are read directly from here on, so the lock is held against a late upload.
  std::lock_guard lock(up.mutex);
  ASSERT_EQ(up.reports.size(), 2u);
  EXPECT_EQ(
      base::dump_json(up.reports[0]),
      R"({"client_id":")" + id +
          R"(","kind":"js-rejection","message":"line1 line2","os":"linux-x86_64","stack":"","tag":"","version":"0.1.1"})");
  EXPECT_EQ(up.reports[1]["kind"], "panic");
  EXPECT_EQ(up.reports[1]["message"], "boom");
  // The stack begins with the source location, followed by the frames; the line feeds between them
  // have become blanks, as crash_sanitize does with control characters.
  EXPECT_EQ(up.reports[1]["stack"], "main.cpp:10:5 frame0 frame1");
  EXPECT_EQ(up.reports[1]["tag"], std::string(kBackendCrashTag));
}

}  // namespace
}  // namespace tr::shell
