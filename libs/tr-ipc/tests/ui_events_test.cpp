/*
 * Drives a UiEventSink through its report methods and checks what comes out on its two outlets:
 * named events with exact JSON text in a RecordingEventSink, and attach and remove calls on a
 * clipboard hook object. The JSON is compared as a whole string, so key order, omitted keys and
 * number formatting are all part of the contract. A failed emit must end up on standard error and
 * must not stop later reports. The hook test reports phases in a fixed sequence, then waits,
 * because attach runs on named threads whose timing the test does not control.
 */
#include "tr/ipc/ui_events.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace tr::ipc {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(UiEventsTest, EachReportBecomesItsEventWithKeysInOrder) {
  auto sink = std::make_shared<RecordingEventSink>();
  UiEventSink events(sink);
  using E = RecordingEventSink::Event;
  struct Case {
    const char* name;
    std::function<void()> report;
    E expected;
  };
  const Case cases[] = {
      {"state, bare",
       [&] {
         events.session_state({"s-1", SessionPhase::Connecting, std::nullopt, false});
       },
       E{"session://state", R"({"sessionId":"s-1","phase":"connecting"})"}},
      {"state with reason and recording",
       [&] {
         events.session_state({"s-1", SessionPhase::Reconnecting, "link lost", true});
       },
       E{"session://state",
         R"({"sessionId":"s-1","phase":"reconnecting","reason":"link lost","recordingRequired":true})"}},
      {"state authenticating",
       [&] {
         events.session_state({"s", SessionPhase::Authenticating, std::nullopt, false});
       },
       E{"session://state", R"({"sessionId":"s","phase":"authenticating"})"}},
      {"stats with shortest floats",
       [&] {
         // A float has to be printed in the shortest form that reads back as the same float.
         // 59.94f widened to double would print as 59.93999862..., so converting before formatting
         // breaks this case.
         events.session_stats({"s-1", 1'700'000'000'000, 12.5f, 59.94f, 8000.1f, 0.1f, 33.3f});
       },
       E{"session://stats",
         R"({"sessionId":"s-1","at":1700000000000,"rttMs":12.5,"fps":59.94,"bitrateKbps":8000.1,"lossPct":0.1,"pipelineMs":33.3})"}},
      {"stats without pipeline, not-finite figures as null",
       [&] {
         // JSON has no spelling for NaN or infinity, so these required figures keep their key and
         // carry null. The absent pipeline time is different: its key is left out altogether.
         events.session_stats({"s-1", 5, kNaN, kInf, -kInf, 0.0f, std::nullopt});
       },
       E{"session://stats", R"({"sessionId":"s-1","at":5,"rttMs":null,"fps":null,"bitrateKbps":null,"lossPct":0.0})"}},
      {"stats with a pipeline that is not a number",
       [&] {
         // An optional that holds NaN is not an empty optional: the key appears with null here,
         // while std::nullopt in the case above drops it.
         events.session_stats({"s", 1, 1, 2, 3, 4, kNaN});
       },
       E{"session://stats",
         R"({"sessionId":"s","at":1,"rttMs":1.0,"fps":2.0,"bitrateKbps":3.0,"lossPct":4.0,"pipelineMs":null})"}},
      {"stats with what the host said of its pictures",
       [&] {
         events.session_stats({"s", 1, 1, 2, 3, 4, std::nullopt, 0.5f, 59.94f, "c420"});
       },
       E{"session://stats",
         R"({"sessionId":"s","at":1,"rttMs":1.0,"fps":2.0,"bitrateKbps":3.0,"lossPct":4.0,"movingShare":0.5,"refreshHz":59.94,"chroma":"c420"})"}},
      {"no devices", [&] { events.devices_changed({}); }, E{"devices://changed", "[]"}},
      {"devices",
       [&] {
         // Unlike the optional figures of the session stats, an unknown lastSeenAt or latencyMs
         // stays in the object as null. The quotes in the first name check that strings are
         // escaped.
         events.devices_changed({{"123456789", "Lab \"A\"", DeviceOs::Macos, true, 7, 3, true},
                                 {"987654321", "Phone", DeviceOs::Ios, false, std::nullopt, std::nullopt, false}});
       },
       E{"devices://changed",
         R"([{"id":"123456789","name":"Lab \"A\"","os":"macos","online":true,"lastSeenAt":7,"latencyMs":3,"unattended":true},)"
         R"({"id":"987654321","name":"Phone","os":"ios","online":false,"lastSeenAt":null,"latencyMs":null,"unattended":false}])"}},
      {"paths",
       [&] {
         SessionPathsEvent e{"s-1", 9, {}};
         e.paths.push_back({0, "direct", "192.0.2.1:4000", true, false, true, 1.25, 0.5, 0.0, 2.5, 10.0});
         // An empty optional and a NaN both come out as null for a path, so each path object has
         // the same eleven keys whatever was measured.
         e.paths.push_back({1, "relay", "[2001:db8::1]:3478", false, true, false, std::nullopt, std::nullopt,
                            std::numeric_limits<double>::quiet_NaN(), 100.0, std::nullopt});
         events.session_paths(e);
       },
       E{"session://paths",
         R"({"sessionId":"s-1","at":9,"paths":[{"index":0,"kind":"direct","remote":"192.0.2.1:4000","active":true,)"
         R"("standby":false,"alive":true,"srttMs":1.25,"minRttMs":0.5,"fwdLossPct":0.0,"rtLossPct":2.5,"scoreMs":10.0},)"
         R"({"index":1,"kind":"relay","remote":"[2001:db8::1]:3478","active":false,"standby":true,"alive":false,)"
         R"("srttMs":null,"minRttMs":null,"fwdLossPct":null,"rtLossPct":100.0,"scoreMs":null}]})"}},
      {"waiting for the host's person",
       [&] {
         events.connect_waiting({"123456789", 28});
       },
       E{"connect://waiting", R"({"deviceId":"123456789","seconds":28})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases and never emptied, so each case counts from where the last
    // one ended. A report that emitted nothing, or two events, fails the size check before back()
    // is read.
    const auto before = sink->events().size();
    c.report();
    const auto all = sink->events();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back(), c.expected);
  }
}

TEST(UiEventsTest, AFailedEmitIsWrittenToStandardErrorOnly) {
  auto sink = std::make_shared<RecordingEventSink>();
  sink->fail_with("window closed");
  UiEventSink events(sink);
  // Capture has to start before the reports, since text written earlier would miss the comparison.
  // The two expected lines show that the second emit is still tried after the first has failed.
  testing::internal::CaptureStderr();
  events.session_state({"s-1", SessionPhase::Live, std::nullopt, false});
  events.devices_changed({});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tovak-remote: emit session://state failed: window closed\n"
            "tovak-remote: emit devices://changed failed: window closed\n");
}

// Notes each hook call for the test thread to read. An attach is stored as the session id, an @
// and the name of the thread it ran on, which shows where the sink ran it. Both lists are guarded
// by the one mutex because calls may come from several threads.
class RecordingHandoff final : public CliphandoffHooks {
 public:
  void attach(const std::string& session_id) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    attached_.push_back(session_id + "@" + name);
    changed_.notify_all();
  }
  void remove(std::string_view session_id) override {
    std::lock_guard lock(mutex_);
    removed_.emplace_back(session_id);
  }
  std::vector<std::string> wait_attached(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The wait is bounded, so an attach that never comes shows up as a short list in the
    // comparison rather than as a hung test. The predicate also covers attaches that happened
    // before the wait began.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attached_.size() >= n; });
    return attached_;
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> attached_;
  std::vector<std::string> removed_;
};

TEST(UiEventsTest, TheClipboardHandOffAttachesOncePerSessionAndEndedRemovesIt) {
  auto sink = std::make_shared<RecordingEventSink>();
  auto handoff = std::make_shared<RecordingHandoff>();
  // Session s-1 goes Live, Live, Reconnecting, Live and must still give a single attach; s-3 gives
  // the second. Session s-2 ends without ever having been Live and is still removed.
  UiEventSink events(sink, handoff);
  // Live state is reported every 250 ms while a session runs.
  events.session_state({"s-1", SessionPhase::Live, std::nullopt, false});
  events.session_state({"s-1", SessionPhase::Live, std::nullopt, false});
  events.session_state({"s-1", SessionPhase::Reconnecting, std::nullopt, false});
  events.session_state({"s-1", SessionPhase::Live, std::nullopt, false});
  events.session_state({"s-3", SessionPhase::Live, std::nullopt, false});
  events.session_state({"s-2", SessionPhase::Ended, std::nullopt, false});
  events.session_state({"s-1", SessionPhase::Ended, std::nullopt, false});
  auto attached = handoff->wait_attached(2);
  // The attaches run on other threads and may finish in either order, so the list is sorted before
  // it is compared.
  std::sort(attached.begin(), attached.end());
  // Linux keeps 15 characters of a thread's name.
  EXPECT_EQ(attached, (std::vector<std::string>{"s-1@tr-cliphandoff-", "s-3@tr-cliphandoff-"}));
  // A wrong extra attach could arrive late. wait_attached(2) returns at once when two are already
  // there, so only this pause gives a third the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handoff->wait_attached(2).size(), 2u) << "no second attach for a session already live";
  EXPECT_EQ(handoff->removed(), (std::vector<std::string>{"s-2", "s-1"}));
  // The hand-off comes on top of the events and does not replace them: seven reports, repeats
  // included, give seven events.
  EXPECT_EQ(sink->events().size(), 7u);
}

}  // namespace
}  // namespace tr::ipc
