#include "tr/host_service/access_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::host_service {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

rdv_client::DeviceKey test_key(std::uint8_t fill = 3) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return rdv_client::DeviceKey::from_seed(seed);
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(*base::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A log of three entries written by the appender.
class ThreeEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = prepare_access_log(path_);
    ASSERT_TRUE(log.ok()) << log.error().text;
    (*log)->append("111", "1.2.3.4:5", "one-time-code", "Accept { reason: OneTimeCode }", 1000);
    (*log)->append("222", "", "password-bad", "Deny { reason: BadCredential }", 2000);
    (*log)->append("333", "[::1]:7", "none", "Prompt { timeout_s: 30, on_timeout: Deny, trusted: false }", 3000);
    lines_ = lines_of(path_);
    ASSERT_EQ(lines_.size(), 3u);
  }
  enum class Log { Free, Removed, Held };
  // The log of the three entries opened again, then removed, or held by
  // another program (`holder`) as the case asks.
  std::shared_ptr<AccessLog> reopened(Log log, std::optional<base::FileLock>& holder) {
    write_text(path_, join(lines_));
    auto opened = prepare_access_log(path_);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    if (!opened.ok()) return nullptr;
    if (log == Log::Removed) fs::remove(path_);
    if (log == Log::Held) {
      holder.emplace(path_, base::FileLock::Open::ExistingOnly, std::chrono::milliseconds(0));
      EXPECT_TRUE(holder->held());
    }
    return *opened;
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "cfg" / "access.log";
  std::vector<std::string> lines_;
};

TEST(AccessEntry, CompactFormWithTheExactEscapes) {
  Entry e{7, 1700000000123, "dev\"ice\\", "a\nb\x01\x7f/é", "none", "Deny { reason: Blocked }", std::string(kZeroHash),
          ""};
  EXPECT_EQ(write_access_entry(e),
            "{\"seq\":7,\"ts_ms\":1700000000123,\"device_id\":\"dev\\\"ice\\\\\",\"source\":\"a\\nb\\u0001\x7f/é\","
            "\"credential\":\"none\",\"decision\":\"Deny { reason: Blocked }\",\"prev\":\"" +
                std::string(kZeroHash) + "\",\"hash\":\"\"}");
  const std::string h = access_entry_hash(e);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  e.hash = "anything";
  EXPECT_EQ(access_entry_hash(e), h) << "the stored hash takes no part";
  e.ts_ms += 1;
  EXPECT_NE(access_entry_hash(e), h);
}

TEST(AccessLogOpen, EmptyFilesStartTheChain) {
  TempDir dir;
  for (const char* text : {"", "\n\n", "\r\n"}) {
    const fs::path p = dir.path() / "access.log";
    write_text(p, text);
    auto head = open_access_log(p);
    ASSERT_TRUE(head.ok()) << head.error().text;
    EXPECT_EQ(*head, ChainHead{});
    EXPECT_EQ(head->last_hash, std::string(64, '0'));
  }
}

TEST_F(ThreeEntries, AppendsChainAndVerify) {
  auto head = open_access_log(path_);
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->next_seq, 3u);
  auto first = parse_access_entry(lines_[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->prev, std::string(kZeroHash));
  EXPECT_EQ(parse_access_entry(lines_[1])->prev, first->hash);
  EXPECT_EQ(head->last_hash, parse_access_entry(lines_[2])->hash);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ThreeEntries, VerificationTable) {
  auto edit = [&](std::size_t i, const std::string& from, const std::string& to) {
    auto l = lines_;
    const auto at = l[i].find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) l[i].replace(at, from.size(), to);
    return join(l);
  };
  auto reordered = [&] {
    auto e = *parse_access_entry(lines_[1]);
    auto l = lines_;
    l[1] = "{\"hash\":\"" + e.hash + "\",\"prev\":\"" + e.prev + "\", \"decision\":\"" + e.decision +
           "\",\"credential\":\"" + e.credential + "\",\"source\":\"\",\"device_id\":\"\\u0032\\u0032\\u0032\"," +
           "\"ts_ms\":2000,\"seq\":1,\"extra\":{\"x\":[1,2]}}  ";
    return join(l);
  };
  auto first_seq_one = [&] {
    Entry e = *parse_access_entry(lines_[0]);
    e.seq = 1;
    e.hash = access_entry_hash(e);
    return write_access_entry(e) + "\n";
  };
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: verifies
  };
  const std::string h0 = parse_access_entry(lines_[0])->hash;
  std::string upper = h0;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"as written", join(lines_), ""},
      {"keys reordered, blanks, other escapes and an extra key", reordered(), ""},
      {"carriage returns before the line feeds", lines_[0] + "\r\n" + lines_[1] + "\r\n" + lines_[2] + "\r\n", ""},
      {"no final line feed", lines_[0] + "\n" + lines_[1] + "\n" + lines_[2], ""},
      {"a changed value", edit(1, "\"ts_ms\":2000", "\"ts_ms\":2001"), "line 2: chain broken"},
      {"a changed text", edit(2, "\"333\"", "\"334\""), "line 3: chain broken"},
      {"hash in upper case", edit(0, h0, upper), "line 1: chain broken"},
      {"first entry with seq 1", first_seq_one(), "line 1: chain broken"},
      {"a line dropped", lines_[0] + "\n" + lines_[2] + "\n", "line 2: chain broken"},
      {"junk", lines_[0] + "\nhello\n", "line 2: not an audit entry"},
      {"blanks only", lines_[0] + "\n   \n", "line 2: not an audit entry"},
      {"blank lines counted", "\n\n" + lines_[1] + "\n", "line 3: chain broken"},
      {"blank lines counted before junk", "\n\n{}\n", "line 3: not an audit entry"},
      {"a line cut short", lines_[0] + "\n" + lines_[1].substr(0, 40), "line 2: not an audit entry"},
      {"a key twice", edit(0, "\"seq\":0,", "\"seq\":0,\"seq\":0,"), "line 1: not an audit entry"},
      {"negative seq", edit(0, "\"seq\":0", "\"seq\":-1"), "line 1: not an audit entry"},
      {"fractional ts_ms", edit(0, "\"ts_ms\":1000", "\"ts_ms\":1000.0"), "line 1: not an audit entry"},
      {"number as text", edit(0, "\"ts_ms\":1000", "\"ts_ms\":\"1000\""), "line 1: not an audit entry"},
      {"text after the object", lines_[0] + " x\n", "line 1: not an audit entry"},
      {"not UTF-8", lines_[0] + "\n{\"x\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(path_, c.text);
    auto head = open_access_log(path_);
    if (c.error.empty()) {
      EXPECT_TRUE(head.ok()) << c.what << ": " << head.error().text;
    } else {
      ASSERT_FALSE(head.ok()) << c.what;
      EXPECT_EQ(head.error().text, c.error) << c.what;
    }
  }
}

TEST(AccessLogOpen, LongLinesAcrossTheBufferAndOneTooLong) {
  TempDir dir;
  const fs::path p = dir.path() / "access.log";
  {
    auto log = prepare_access_log(p);
    ASSERT_TRUE(log.ok());
    // Entries far longer than the 8 KiB read buffer still verify.
    for (int i = 0; i < 3; ++i) (*log)->append(std::string(20000, 'd'), "s", "none", "x", 1);
  }
  EXPECT_EQ(open_access_log(p)->next_seq, 3u);
  write_text(p, std::string(kMaxAccessLogLine + 10, 'x'));
  auto r = open_access_log(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "line 1: not an audit entry");
}

TEST(AccessLogOpen, MissingFileIsASystemError) {
  TempDir dir;
  auto r = open_access_log(dir.path() / "none.log");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("No such file"), std::string::npos) << r.error().text;
}

TEST_F(ThreeEntries, FailedAppendLeavesTheHeadAndTheNextReusesIt) {
  auto log = prepare_access_log(path_);
  ASSERT_TRUE(log.ok());
  const ChainHead before = (*log)->head();
  fs::remove(path_);
  testing::internal::CaptureStderr();
  (*log)->append("444", "", "none", "x", 4000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tr-host-service: access log write failed: No such file or directory\n");
  EXPECT_EQ((*log)->head(), before);
  EXPECT_FALSE(fs::exists(path_)) << "an append never creates the file";
  // The next switch-on starts a fresh file; the old object reuses its seq and prev.
  write_text(path_, join(lines_));
  (*log)->append("444", "", "none", "x", 4000);
  auto head = open_access_log(path_);
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->next_seq, 4u);
}

// An entry handed to the log's writer that cannot be written is said on
// standard error with its device and decision, never dropped silently: the
// log removed, or hosting stopped while another program still holds the lock.
TEST_F(ThreeEntries, AnEntryThatCannotBeWrittenIsSaidWithWhatItHolds) {
  struct Case {
    const char* name;
    bool removed;  // else another program holds the lock until the log is closed
    std::string said;
  };
  const Case cases[] = {
      {"the log removed", true,
       "access log write failed: No such file or directory; entry not written (device 444, "
       "Accept { reason: OneTimeCode }, at 4000 ms)"},
      {"closed while another program holds the lock", false,
       "access log write failed: access.log is still locked by another program; entry not written (device 444, "
       "Accept { reason: OneTimeCode }, at 4000 ms)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::FileLock> holder;
    auto log = reopened(c.removed ? Log::Removed : Log::Held, holder);
    ASSERT_TRUE(log);
    testing::internal::CaptureStderr();
    log->post("444", "", "one-time-code", "Accept { reason: OneTimeCode }", 4000);
    if (c.removed) EXPECT_TRUE(log->flush(std::chrono::seconds(30)));
    log.reset();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// Whoever waits for a posted entry learns that it is on disk only once it
// is, and otherwise why not, at its deadline (one already past only looks):
// the log free, removed, or held by another program until it lets go.
TEST_F(ThreeEntries, AWaitForAPostedEntrySaysWhetherItIsOnDisk) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Log log;
    std::optional<std::string> why;  // nothing: on disk
  };
  const Case cases[] = {
      {"the log free", Log::Free, std::nullopt},
      {"the log removed", Log::Removed, std::string("No such file or directory")},
      {"another program holds it", Log::Held, std::string(kLogHeldElsewhere)},
  };
  const auto in = [](std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::FileLock> holder;
    auto log = reopened(c.log, holder);
    ASSERT_TRUE(log);
    testing::internal::CaptureStderr();
    const auto ticket = log->post("444", "", "one-time-code", "Accept { reason: OneTimeCode }", 4000);
    auto written = log->wait_written(ticket, in(c.log == Log::Held ? 100ms : 30'000ms));
    // Held, it waits out its deadline: until the writer has found the lock
    // held, it only says that the entry is not written yet.
    for (int i = 0; i < 600 && c.log == Log::Held && !written.ok() && written.error() == kLogNotWrittenYet; ++i)
      written = log->wait_written(ticket, in(100ms));
    if (c.why) {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), *c.why);
    } else {
      EXPECT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(lines_of(path_).size(), 4u);
    }
    if (holder) {
      // A wait of zero only looks.
      written = log->wait_written(ticket, in(0ms));
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error(), kLogHeldElsewhere);
      // Once let go, the entry is written and the wait says so.
      holder.reset();
      written = log->wait_written(ticket, in(30'000ms));
      EXPECT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(lines_of(path_).size(), 4u);
    }
    log.reset();
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(ThreeEntries, ALineOnDiskThatTheHeadMissedIsChainedNotForked) {
  // As after a write that reached the file before its flush failed: the file
  // holds entry 2 while this head still stands before it.
  const ChainHead stale{2, parse_access_entry(lines_[1])->hash};
  AccessLog log(path_, stale);
  log.append("444", "", "none", "x", 4000);
  auto head = open_access_log(path_);
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->next_seq, 4u);
  EXPECT_EQ(log.head(), *head);
}

TEST(AccessLogSignedHead, TamperingWithoutTheKeyIsFound) {
  TempDir dir;
  const fs::path p = dir.path() / "access.log";
  const auto key = test_key();
  {
    auto log = prepare_access_log(p, key);
    ASSERT_TRUE(log.ok()) << log.error().text;
    EXPECT_FALSE(fs::exists(p.string() + ".head")) << "nothing to sign before the first append";
    for (std::uint64_t i = 0; i < 4; ++i) (*log)->append(std::to_string(i), "", "none", "x", i);
  }
  ASSERT_TRUE(open_access_log(p, &key.public_key()).ok());
  const std::string good_log = *base::read_file(p);
  const std::string good_head = *base::read_file(p.string() + ".head");

  // An editor who recomputes the chain after changing the last decision.
  auto rewritten = [&] {
    auto lines = lines_of(p);
    Entry e = *parse_access_entry(lines.back());
    e.decision = "Accept { reason: Password }";
    e.hash = access_entry_hash(e);
    lines.back() = write_access_entry(e);
    return join(lines);
  };
  auto dropped_last = [&] {
    auto lines = lines_of(p);
    lines.pop_back();
    return join(lines);
  };
  struct Case {
    const char* what;
    std::string log;
    std::optional<std::string> head;  // nullopt: no head file
    std::string error;
  };
  std::string bad_sig = good_head;
  bad_sig[bad_sig.find("\"sig\":\"") + 7] ^= 1;
  const Case cases[] = {
      {"untouched", good_log, good_head, ""},
      {"chain recomputed after an edit", rewritten(), good_head,
       "access log does not match its signed head (its entries were changed after they were signed)"},
      {"last entry dropped", dropped_last(), good_head,
       "access log does not match its signed head (the log holds 3 entries, the signed head 4)"},
      {"emptied", "", good_head, "access log does not match its signed head"},
      {"head deleted", good_log, std::nullopt, "access log head missing"},
      {"signature altered", good_log, bad_sig, "access log head signature invalid"},
      {"head not JSON", good_log, "junk", "access log head unreadable"},
  };
  for (const auto& c : cases) {
    write_text(p, c.log);
    if (c.head) {
      write_text(p.string() + ".head", *c.head);
    } else {
      fs::remove(p.string() + ".head");
    }
    auto r = open_access_log(p, &key.public_key());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text.substr(0, c.error.size()), c.error) << c.what << ": " << r.error().text;
    }
  }
  // Another device's key does not verify this head.
  write_text(p, good_log);
  write_text(p.string() + ".head", good_head);
  const auto other = test_key(9);
  auto r = open_access_log(p, &other.public_key());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "access log head signature invalid");
}

// The fourth entry as the appender would chain it onto three entries
// appended with ("0", "1", "2") and times 0, 1, 2.
Entry chained_fourth() {
  Entry e{0, 0, "", "", "none", "x", std::string(kZeroHash), ""};
  for (std::uint64_t i = 0; i < 3; ++i) {
    e.seq = i;
    e.ts_ms = i;
    e.device_id = std::to_string(i);
    e.hash = access_entry_hash(e);
    e.prev = e.hash;
  }
  e.seq = 3;
  e.ts_ms = 4000;
  e.device_id = "444";
  e.hash = access_entry_hash(e);
  return e;
}

// A crash in the middle of an append leaves the log's last line cut off:
// switching hosting on sets it aside once and goes on from the entry before.
// A last line without its line feed is cut off whatever it holds, even a
// whole entry, so that the next entry never runs on in the same line. A log
// that is refused stays as it was found.
TEST(AccessLogTornTail, ACutOffLastLineIsSetAsideOnceAndTheChainGoesOn) {
  const auto key = test_key();
  struct Case {
    const char* what;
    std::size_t cut;    // bytes cut from the end of three whole entries
    std::string tail;   // then appended
    std::string error;  // empty: switching on works
  };
  const std::string fourth = write_access_entry(chained_fourth());
  const std::string stranger = write_access_entry(Entry{3, 4000, "444", "", "none", "x", "p", "h"});
  const std::string behind_head =
      "access log does not match its signed head (the log holds 2 entries, the signed head 3)";
  const Case cases[] = {
      {"an entry cut in the middle", 0, fourth.substr(0, 50), ""},
      {"cut inside a character", 0, "{\"seq\":3,\"device_id\":\"\xc3", ""},
      {"blocks the file system never filled", 0, std::string(40, '\0'), ""},
      {"a whole entry whose line feed was not written", 0, fourth, ""},
      {"an entry that breaks the chain, its line feed not written", 0, stranger, ""},
      {"junk on a line of its own is no crash", 0, "junk\n", "line 4: not an audit entry"},
      {"an entry that breaks the chain on a line of its own", 0, stranger + "\n", "line 4: chain broken"},
      {"the last counted entry's line feed lost", 1, "", behind_head},
      {"the last counted entry cut short", 40, "", behind_head},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir.path() / "access.log";
    const fs::path aside = p.string() + ".torn";
    {
      auto log = prepare_access_log(p, key);
      ASSERT_TRUE(log.ok()) << log.error().text;
      for (std::uint64_t i = 0; i < 3; ++i) (*log)->append(std::to_string(i), "", "none", "x", i);
    }
    const std::string whole = *base::read_file(p);
    ASSERT_EQ(whole.back(), '\n');
    fs::resize_file(p, whole.size() - c.cut);
    std::ofstream(p, std::ios::binary | std::ios::app) << c.tail;
    const std::string as_found = *base::read_file(p);

    testing::internal::CaptureStderr();
    auto log = prepare_access_log(p, key);
    const std::string said = testing::internal::GetCapturedStderr();
    if (!c.error.empty()) {
      EXPECT_FALSE(log.ok()) << c.what;
      if (!log.ok()) {
        EXPECT_EQ(log.error().text, c.error) << c.what;
      }
      EXPECT_EQ(*base::read_file(p), as_found) << c.what << ": a refused log is left as it was";
      EXPECT_FALSE(fs::exists(aside)) << c.what;
      continue;
    }
    if (!log.ok()) {
      ADD_FAILURE() << c.what << ": " << log.error().text;
      continue;
    }
    EXPECT_EQ((*log)->head().next_seq, 3u) << c.what;
    EXPECT_NE(said.find("access.log.torn"), std::string::npos) << c.what << ": " << said;
    EXPECT_EQ(*base::read_file(p), whole) << c.what;
    EXPECT_EQ(*base::read_file(aside), c.tail + "\n") << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;

    (*log)->append("444", "", "none", "x", 4000);
    testing::internal::CaptureStderr();
    auto again = prepare_access_log(p, key);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what << ": said once";
    EXPECT_TRUE(again.ok()) << c.what << ": " << again.error().text;
    if (again.ok()) {
      EXPECT_EQ((*again)->head().next_seq, 4u) << c.what;
    }
  }
}

// A write that stopped half-way (a full disk) leaves a cut-off line while
// hosting stays on: the next append sets it aside first instead of running
// its own line into it, whatever the cut-off line holds.
TEST(AccessLogTornTail, TheNextAppendSetsACutOffLineAsideFirst) {
  struct Case {
    const char* what;
    std::string tail;
  };
  const Case cases[] = {
      {"an entry cut in the middle", "{\"seq\":3,\"ts_ms\":40"},
      {"a whole entry whose line feed was not written", write_access_entry(chained_fourth())},
  };
  const auto key = test_key();
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir.path() / "access.log";
    auto log = prepare_access_log(p, key);
    ASSERT_TRUE(log.ok()) << log.error().text;
    for (std::uint64_t i = 0; i < 3; ++i) (*log)->append(std::to_string(i), "", "none", "x", i);
    const std::string whole = *base::read_file(p);
    std::ofstream(p, std::ios::binary | std::ios::app) << c.tail;

    testing::internal::CaptureStderr();
    (*log)->append("444", "", "none", "x", 4000);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("access.log.torn"), std::string::npos) << c.what << ": " << said;
    auto aside = base::read_file(p.string() + ".torn");
    EXPECT_EQ(aside.ok() ? *aside : aside.error().text, c.tail + "\n") << c.what;
    auto head = open_access_log(p, &key.public_key());
    EXPECT_TRUE(head.ok()) << c.what << ": " << head.error().text;
    if (head.ok()) {
      EXPECT_EQ(head->next_seq, 4u) << c.what;
    }
    EXPECT_EQ(base::read_file(p)->substr(0, whole.size()), whole) << c.what;
  }
}

TEST(AccessLogConcurrency, AppendsFromManyThreadsFormOneChain) {
  TempDir dir;
  const fs::path p = dir.path() / "access.log";
  const auto key = test_key();
  auto log = prepare_access_log(p, key);
  ASSERT_TRUE(log.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) (*log)->append(std::to_string(t), "", "none", "x", static_cast<std::uint64_t>(i));
    });
  for (auto& t : threads) t.join();
  auto head = open_access_log(p, &key.public_key());
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->next_seq, 20u);
}

// The host service agent and the person's window are two processes that may
// append to one log at once, each through its own log as switching hosting on
// prepares it; each also switches on again now and then while the other
// appends.
TEST(AccessLogAcrossProcesses, TwoWritersAtOnceFormOneChainWithEveryEntryOnce) {
  TempDir dir;
  const fs::path p = dir.path() / "access.log";
  const auto key = test_key();
  constexpr int kEach = 300;
  constexpr int kPrepareEvery = 100;
  const std::string writers[] = {"agent", "window"};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (const auto& who : writers) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      auto first = prepare_access_log(p, key);
      if (!first.ok()) ::_exit(2);
      std::shared_ptr<AccessLog> log = *first;
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // both start when the test closes the pipe
      for (int i = 0; i < kEach; ++i) {
        if (i % kPrepareEvery == kPrepareEvery - 1) {
          auto again = prepare_access_log(p, key);
          if (!again.ok()) ::_exit(3);
          log = *again;
        }
        log->append(who, "", "none", "Deny { reason: Blocked }", static_cast<std::uint64_t>(i));
      }
      ::_exit(0);
    }
    if (pid > 0) pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  ASSERT_EQ(pids.size(), 2u) << "fork failed";

  auto head = open_access_log(p, &key.public_key());
  ASSERT_TRUE(head.ok()) << head.error().text;
  EXPECT_EQ(head->next_seq, 2u * kEach);
  std::map<std::pair<std::string, std::uint64_t>, int> seen;
  for (const auto& line : lines_of(p)) {
    auto e = parse_access_entry(line);
    ASSERT_TRUE(e.has_value()) << line;
    ++seen[{e->device_id, e->ts_ms}];
  }
  for (const auto& who : writers) {
    for (std::uint64_t i = 0; i < kEach; ++i) EXPECT_EQ((seen[{who, i}]), 1) << who << " " << i;
  }
  EXPECT_EQ(seen.size(), 2u * kEach);

  testing::internal::CaptureStderr();
  auto again = prepare_access_log(p, key);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ((*again)->head(), *head);
  EXPECT_FALSE(fs::exists(p.string() + ".torn")) << "nothing was set aside";
}

// A writer whose head stands several entries behind what another writer has
// appended since takes those entries in, each checked, and chains on after
// them. Two logs on one file take the file lock as two processes would.
TEST(AccessLogAcrossProcesses, AWriterBehindTakesInWhatTheOtherAppended) {
  struct Case {
    const char* what;
    int behind;
    bool prepared;  // false: made from a head alone, its place in the file unknown
  };
  const Case cases[] = {
      {"one entry behind", 1, true},
      {"many entries behind", 40, true},
      {"many entries behind, from a head alone", 40, false},
  };
  const auto key = test_key();
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir.path() / "access.log";
    auto busy = prepare_access_log(p, key);
    ASSERT_TRUE(busy.ok()) << busy.error().text;
    for (int i = 0; i < 5; ++i) (*busy)->append("busy", "", "none", "x", 1);
    std::shared_ptr<AccessLog> behind;
    if (c.prepared) {
      auto prepared = prepare_access_log(p, key);
      ASSERT_TRUE(prepared.ok()) << c.what << ": " << prepared.error().text;
      behind = *prepared;
    } else {
      behind = std::make_shared<AccessLog>(p, (*busy)->head(), key);
    }
    for (int i = 0; i < c.behind; ++i) (*busy)->append("busy", "", "none", "x", 2);
    behind->append("behind", "", "none", "x", 3);
    (*busy)->append("busy", "", "none", "x", 4);

    auto head = open_access_log(p, &key.public_key());
    ASSERT_TRUE(head.ok()) << c.what << ": " << head.error().text;
    const auto total = static_cast<std::uint64_t>(5 + c.behind + 2);
    EXPECT_EQ(head->next_seq, total) << c.what;
    EXPECT_EQ((*busy)->head(), *head) << c.what;
    EXPECT_EQ(behind->head().next_seq, total - 1) << c.what;
    const auto lines = lines_of(p);
    ASSERT_EQ(lines.size(), total) << c.what;
    EXPECT_EQ(parse_access_entry(lines[total - 2])->device_id, "behind") << c.what;
  }
}

}  // namespace
}  // namespace tr::host_service
