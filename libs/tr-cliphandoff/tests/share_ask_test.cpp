// Asking for the other computer's shared folders: the ask reaches the host's
// person, and only their yes sends the access code back; a no, silence, or a
// host that shares nothing refuses with a text the asking person can read.

#include <gtest/gtest.h>

#include <future>

#include "handoff_fixture.hpp"
#include "tr/base/hex_id.hpp"
#include "tr/cliphandoff/share_ask.hpp"

namespace tr::cliphandoff {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The asks announced to the host's person, in order, with the computer
// each named.
struct Announced {
  // Guards ids and askers, which the host's side fills while the test's thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  std::vector<SessionPeer> askers;

  // Waits for the ask numbered seen, counting from 0, so a caller passes how many it has already
  // taken. After 5 seconds without one it returns an empty string instead of hanging, and callers
  // must check for that.
  std::string next(std::size_t seen) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return ids.size() > seen; });
    return ids.size() > seen ? ids[seen] : "";
  }
};

// What the host's person's answers did: a code per yes, and the peers denied.
class RecordingGrantor final : public ShareGrantor {
 public:
  // The pair is stored before the code is made, so the size is already 1 at the first yes: its
  // code is 64 times 'b', the second 64 times 'c'. The tests rely on those letters to tell one
  // grant from the next.
  std::optional<std::string> grant(const std::string& session, const SessionPeer& peer) override {
    std::lock_guard lock(mu);
    granted.emplace_back(session, peer);
    return std::string(64, static_cast<char>('a' + granted.size()));
  }
  void deny(const std::string& session, const SessionPeer& peer) override {
    std::lock_guard lock(mu);
    denied.emplace_back(session, peer);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, SessionPeer>> granted, denied;
};

// A host whose person hears of asks and whose answers go to `grantor`.
std::function<void(Computer&)> host_with_person(std::shared_ptr<Announced> announced,
                                                std::shared_ptr<RecordingGrantor> grantor) {
  // The lambdas hold shared pointers by value, so the recorders stay alive for as long as the host
  // can still call them, whatever the test has let go.
  return [announced, grantor](Computer& host) {
    host.share_ask = [announced](const std::string&) {
      return [announced](const std::string& id, const SessionPeer& asker) {
        {
          // The lock covers both lists, so a reader never finds an id without its asker. It is
          // released before notify_all, which lets the woken test take the mutex at once.
          std::lock_guard lock(announced->mu);
          announced->ids.push_back(id);
          announced->askers.push_back(asker);
        }
        announced->cv.notify_all();
      };
    };
    host.grantor = grantor;
    host.shared_folders = [](const std::string&, const SessionPeer&, std::unique_ptr<files::DuplexStream>) {
      return files::IoResult{};
    };
  };
}

// Answers through the same command entry point as the asks, so the path from the command's
// arguments to the grantor is tested too.
base::Result<base::Json, std::string> answer(Computer& host, const std::string& id, bool allow) {
  return run_clipboard_command(*host.state, *host.clipboard, "files_share_answer",
                               {base::Json(Computer::kSession), base::Json(id), base::Json(allow)});
}

TEST(ShareAsk, EachYesGrantsTheAskingComputerACodeOfItsOwnAndANoEndsItsGrants) {
  auto announced = std::make_shared<Announced>();
  auto grantor = std::make_shared<RecordingGrantor>();
  Session session({}, host_with_person(announced, grantor));
  ASSERT_TRUE(session.host.link() && session.viewer.link());
  // Shortened so that the unanswered case lapses within the test; it has to be set before the
  // first ask goes out.
  session.host.link()->service->share_ask_wait = 400ms;

  struct Case {
    const char* name;
    std::optional<bool> allow;  // nothing: the person lets it lapse
    std::string token;          // empty: refused
    std::size_t denied;         // the asking computer's grants ended so far
  };
  // The rows depend on their order, since the grantor keeps its records across them. The second
  // yes gets a new code, not the first one again. Silence is refused like a no but leaves the
  // denied count at 1: letting an ask lapse takes nothing away.
  const Case cases[] = {
      {"allowed", true, std::string(64, 'b'), 0},
      {"allowed again", true, std::string(64, 'c'), 0},
      {"denied", false, "", 1},
      {"left unanswered", std::nullopt, "", 1},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command does not return until the ask is settled, so it runs on a thread of its own
    // while this one plays the host's person.
    auto asked = std::async(std::launch::async, [&] {
      return run_clipboard_command(*session.viewer.state, *session.viewer.clipboard, "files_share_ask",
                                   {base::Json(Computer::kSession)});
    });
    const std::string id = announced->next(seen++);
    ASSERT_TRUE(base::is_lower_hex(id, 16)) << "no ask announced";
    {
      std::lock_guard lock(announced->mu);
      EXPECT_EQ(announced->askers.back(), kViewerDevice) << "the ask names the computer as the session knows it";
    }
    if (c.allow) {
      ASSERT_TRUE(answer(session.host, id, *c.allow).ok());
    }
    // Waiting with a limit before get turns a stuck ask into a failed test instead of one that
    // hangs.
    ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
    auto got = asked.get();
    // A no and a lapse give the asking side the same text, so it cannot tell the two apart.
    if (c.token.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), kShareDenied);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(base::dump_json(*got), R"({"token":")" + c.token + R"("})");
    }
    {
      std::lock_guard lock(grantor->mu);
      EXPECT_EQ(grantor->denied.size(), c.denied);
      const auto viewer = std::make_pair(std::string(Computer::kSession), kViewerDevice);
      for (const auto& g : grantor->granted) EXPECT_EQ(g, viewer);
      for (const auto& d : grantor->denied) EXPECT_EQ(d, viewer);
    }
    // Whatever became of it, the ask is closed: a late answer finds nothing.
    auto late = answer(session.host, id, true);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), kShareAskGone);
  }
  // A no to an ask that lapsed still ends what the computer was granted.
  auto late_no = answer(session.host, "0123456789abcdef", false);
  ASSERT_FALSE(late_no.ok());
  EXPECT_EQ(late_no.error(), kShareAskGone);
  std::lock_guard lock(grantor->mu);
  // Each of the four rounds ended with a late yes, and none of them added a grant. The late no did
  // reach the grantor although its id matched no open ask, which takes denied from 1 to 2.
  EXPECT_EQ(grantor->granted.size(), 2u);
  EXPECT_EQ(grantor->denied.size(), 2u);
}

// No ask is opened here: the host's command goes straight to the grantor, and the code still
// belongs to the viewer's computer. It is the first grant of a new grantor, hence the 'b's.
TEST(ShareAsk, TheHostsPersonCanHandACodeOverThemselves) {
  auto grantor = std::make_shared<RecordingGrantor>();
  Session shares({}, host_with_person(std::make_shared<Announced>(), grantor));
  auto code = run_clipboard_command(*shares.host.state, *shares.host.clipboard, "files_share_code",
                                    {base::Json(Computer::kSession)});
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(base::dump_json(*code), R"({"token":")" + std::string(64, 'b') + R"("})");
  {
    std::lock_guard lock(grantor->mu);
    ASSERT_EQ(grantor->granted.size(), 1u);
    EXPECT_EQ(grantor->granted[0], std::make_pair(std::string(Computer::kSession), kViewerDevice));
  }

  // A session built without the host set-up has no grantor and no folders, and must say so instead
  // of handing out a code.
  Session shares_nothing;
  auto none = run_clipboard_command(*shares_nothing.host.state, *shares_nothing.host.clipboard, "files_share_code",
                                    {base::Json(Computer::kSession)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kShareUnavailable);
}

TEST(ShareAsk, AHostWithoutAPersonToAskRefusesAtOnce) {
  Session session;
  auto link = session.viewer.link();
  ASSERT_TRUE(link);
  const auto t0 = std::chrono::steady_clock::now();
  auto got = ask_shared_folders(*link);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kShareUnavailable);
  // The bound separates an immediate refusal from one that only came after waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(ShareAsk, AWaitEndsWithTheSessionOrItsDeadline) {
  // asks and ended are declared before the future on purpose: if an assertion returns early, the
  // future is destroyed first and joins its thread while both still exist.
  ShareAsks asks;
  const auto id = *asks.open();
  std::atomic<bool> ended{false};
  auto waiting = std::async(std::launch::async, [&] {
    return asks.wait(id, std::chrono::steady_clock::now() + 60s, [&] { return ended.load(); });
  });
  // Setting the flag notifies nobody, so a wait that is already asleep has to look at the
  // predicate again by itself, well before its deadline of 60 seconds. It then returns nothing,
  // which is different from a no, and the ask is closed to later answers.
  ended = true;
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_FALSE(asks.answer(id, true));

  const auto answered = *asks.open();
  EXPECT_TRUE(asks.answer(answered, false));
  EXPECT_FALSE(asks.answer(answered, true)) << "an answer counts once";
  // The answer came before anyone waited and is kept for the waiter. Even with the deadline
  // already reached, wait hands over the stored false instead of reporting a lapse.
  EXPECT_EQ(asks.wait(answered, std::chrono::steady_clock::now(), {}), false);
}

TEST(ShareAsk, OnlyAFewAsksAreOpenAtOnce) {
  ShareAsks asks;
  std::vector<std::string> open;
  // A failed open would put an empty id in the list, and the answer to open[0] below would then
  // show it.
  for (std::size_t i = 0; i < kMaxOpenShareAsks; ++i) open.push_back(asks.open().value_or(""));
  EXPECT_EQ(asks.open(), std::nullopt) << "one more than the cap";
  // The ask goes through both steps before the next open: the answer is stored, then wait collects
  // it and closes the ask.
  EXPECT_TRUE(asks.answer(open[0], false));
  EXPECT_EQ(asks.wait(open[0], std::chrono::steady_clock::now(), {}), false);
  EXPECT_NE(asks.open(), std::nullopt) << "a closed ask makes room";
}

// Past the cap nobody is asked, and the asking person reads why: not that
// the person at the other computer said no.
TEST(ShareAsk, AnAskPastTheCapSaysTooManyAreOpen) {
  auto announced = std::make_shared<Announced>();
  auto grantor = std::make_shared<RecordingGrantor>();
  Session session({}, host_with_person(announced, grantor));
  ASSERT_TRUE(session.host.link() && session.viewer.link());
  const auto ask = [&] {
    return std::async(std::launch::async, [&] {
      return run_clipboard_command(*session.viewer.state, *session.viewer.clipboard, "files_share_ask",
                                   {base::Json(Computer::kSession)});
    });
  };
  std::vector<std::future<base::Result<base::Json, std::string>>> open;
  std::vector<std::string> ids;
  // Each ask must be announced before the next one starts. That keeps ids in the order of the asks
  // and makes sure that every place is taken when the extra ask is sent. The asks stay open until
  // the answers further down, so share_ask_wait is not shortened here.
  for (std::size_t i = 0; i < kMaxOpenShareAsks; ++i) {
    open.push_back(ask());
    ids.push_back(announced->next(i));
    ASSERT_FALSE(ids.back().empty());
  }
  // Nobody answers this one, so a result within the limit means that it was refused without
  // waiting for a person.
  auto past = ask();
  ASSERT_EQ(past.wait_for(5s), std::future_status::ready);
  auto refused = past.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kShareTooManyAsks);
  {
    std::lock_guard lock(announced->mu);
    EXPECT_EQ(announced->ids.size(), kMaxOpenShareAsks) << "the person was asked past the cap";
  }
  // The refused ask must not have disturbed the others: each open one can still be answered, and
  // its command gets its code.
  for (const auto& id : ids) ASSERT_TRUE(answer(session.host, id, true).ok());
  for (auto& f : open) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
  }
}

// The asking side's session ends while its ask waits for the other person:
// the ask ends then, not at its stream's hour-long time-out, although the
// command still holds the session's link.
TEST(ShareAsk, AnAskStillWaitingEndsWithItsSession) {
  auto announced = std::make_shared<Announced>();
  auto grantor = std::make_shared<RecordingGrantor>();
  Session session({}, host_with_person(announced, grantor));
  ASSERT_TRUE(session.host.link() && session.viewer.link());
  auto waiting = std::async(std::launch::async, [&] {
    return run_clipboard_command(*session.viewer.state, *session.viewer.clipboard, "files_share_ask",
                                 {base::Json(Computer::kSession)});
  });
  // The ask has to reach the host before the session is removed; otherwise the command could fail
  // for want of a session, and the test would not show that a waiting ask is ended.
  ASSERT_FALSE(announced->next(0).empty());
  session.viewer.state->remove(Computer::kSession);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the ask outlived its session";
  EXPECT_FALSE(waiting.get().ok());
  std::lock_guard lock(grantor->mu);
  EXPECT_TRUE(grantor->granted.empty());
}

TEST(ShareAsk, RepliesAreReadStrictly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<ShareReply> want;  // nothing: refused
  };
  // ShareReply{} stands for a refusal with neither token nor text, which is what a body with only
  // a false ok must give. Optional fields may be missing, but one that is present with the wrong
  // type fails the whole reply.
  const Case cases[] = {
      {"allowed", R"({"ok":true,"token":"ab","error":null})", ShareReply{true, "ab", std::nullopt}},
      {"refused with a text", R"({"ok":false,"error":"no"})", ShareReply{false, std::nullopt, "no"}},
      {"as an array", R"([false])", ShareReply{}},
      {"unknown keys skipped", R"({"x":1,"ok":false})", ShareReply{}},
      {"ok not a boolean", R"({"ok":1})", std::nullopt},
      {"token not a text", R"({"ok":true,"token":5})", std::nullopt},
      {"a key twice", R"({"ok":true,"ok":false})", std::nullopt},
      {"no ok", R"({"token":"ab"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_share_reply(c.body);
    if (!c.want) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, *c.want);
    // Writes the parsed reply out and reads it again, so the writer and the reader cannot drift
    // apart, for absent fields as well.
    auto again = parse_share_reply(base::dump_json(share_reply_json(*r)));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
  }
}

}  // namespace
}  // namespace tr::cliphandoff
