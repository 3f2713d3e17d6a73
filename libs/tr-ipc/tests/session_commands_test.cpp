// The session commands against a real engine whose session table holds
// hand-made sessions on real loopback links: what reaches the other end of
// the link, what the session records, and every error text.

#include "tr/ipc/session_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ipc_test_util.hpp"
#include "tr/engine/store.hpp"
#include "tr/ipc/memory_channel.hpp"
#include "tr/ipc/video_channel.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/media/loopback_session.hpp"
#include "tr/session/session_hook.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using test::err;
using test::ok;

// Counts starts; its thread waits for the stop flag like the real one.
class FakeAudioStarter final : public media::ViewerAudioStarter {
 public:
  base::Result<media::AudioWorker, std::string> start_viewer_audio(const std::string& session_id, link::LinkHandle link,
                                                                   std::shared_ptr<media::LockedSink> sink) override {
    // Counted before the failure check, so refused starts count too. A refused start records
    // nothing else.
    ++starts;
    if (!fail_with.empty()) return base::Err{fail_with};
    last_session = session_id;
    had_link = link != nullptr;
    sinks.push_back(sink);
    media::AudioWorker w;
    // The flag is shared by the worker and its thread, and the thread owns a copy of the pointer.
    // Whoever takes the worker must set the flag and join, because destroying a joinable
    // std::thread ends the process.
    w.stop = std::make_shared<std::atomic<bool>>(false);
    w.sink = std::move(sink);
    w.thread = std::thread([stop = w.stop] {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
    });
    return w;
  }
  int starts = 0;
  std::string fail_with;
  std::string last_session;
  bool had_link = false;
  std::vector<std::shared_ptr<media::LockedSink>> sinks;
};

// Writes one line per recorded item: video as id and frame index, audio as id and sample count.
// Frame 5 of s-view becomes "s-view#5" and a packet of 960 samples becomes "s-view#960". The lists
// are locked on writing because frames and audio may come from different threads.
class RecordingHook final : public session::SessionHook {
 public:
  void host_session_started(const SessionInfo&) override {}
  // Only s-view counts as being recorded; the hosted and loopback sessions do not.
  bool is_recording(std::string_view id) override { return id == "s-view"; }
  void record_video(std::string_view id, const session::RecordedVideoFrame& f) override {
    std::lock_guard lock(mutex);
    video.push_back(std::string(id) + "#" + std::to_string(f.frame_index));
  }
  void record_audio(std::string_view id, std::uint64_t, std::uint32_t samples, base::ByteView) override {
    std::lock_guard lock(mutex);
    audio.push_back(std::string(id) + "#" + std::to_string(samples));
  }
  void session_ended(std::string_view) override {}
  std::mutex mutex;
  std::vector<std::string> video;
  std::vector<std::string> audio;
};

// Three sessions cover the three roles: s-view watches over the controller end of a link, s-host
// serves over the host end of the same link, and s-loop is a loopback session without a link. The
// session commands reach the real engine through the video state, while the plain engine API is a
// fake.
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = engine::load_store(dir_.path());
    ASSERT_TRUE(store) << store.error().text;
    // Shared with the engine, so sessions put into it after the engine is built are visible to the
    // commands.
    hosting_ = std::make_shared<engine::HostingState>();
    engine_ = std::make_shared<Engine>(std::nullopt, nullptr, std::move(*store), hosting_, false);
    // One pair serves both remote sessions, so whatever s-view sends can be read at links_.host.
    auto pair = link::make_loopback_link_pair();
    ASSERT_TRUE(pair) << pair.error();
    links_ = std::move(*pair);
    add_remote("s-view", true, links_.controller);
    add_remote("s-host", false, links_.host);
    engine::ViewSession loop;
    loop.info.session_id = "s-loop";
    loop.shared = media::loopback_shared_new(1'000'000);
    // Cleared so that a flag found raised later was raised by the command under test.
    loop.shared->force_keyframe.store(false);
    engine_->insert_loopback_session(std::move(loop));

    services_ = test::fake_services(std::make_shared<test::FakeEngine>());
    services_.video->engine = engine_;
    dispatcher_ = std::make_unique<Dispatcher>(services_);
    audio_ = std::make_shared<FakeAudioStarter>();
    // Registers the session commands with the fake audio starter, so attaching never opens a real
    // audio path and each start can be counted.
    register_session_commands(*dispatcher_,
                              std::make_shared<SessionCommands>(SessionCommandsConfig{services_.video, {}, audio_}));
  }
  void TearDown() override {
    dispatcher_.reset();
    engine_.reset();
    // The hook is global to the process. Left in place, it would go on receiving frames from
    // sessions in later tests.
    session::set_session_hook(nullptr);
  }

  // The viewer flag decides which side the session is on: input, audio and keyframe requests to
  // the host depend on it, not on the link end given here.
  void add_remote(const std::string& id, bool viewer, link::LinkHandle link) {
    engine::HostSession s;
    s.info.session_id = id;
    s.shared = media::host_session_shared_new(Quality::Balanced);
    s.shared->force_keyframe.store(false);
    s.link = std::move(link);
    s.viewer = viewer;
    engine::insert_host_session(*hosting_->sessions, std::move(s));
  }
  // The map is read under its mutex, and the returned pointer keeps the state alive after the lock
  // is gone. An unknown id throws from at() and fails the test.
  std::shared_ptr<media::SessionShared> shared(const std::string& id) {
    std::lock_guard lock(hosting_->sessions->mutex);
    return hosting_->sessions->map.at(id).shared;
  }

  // Differs from the shared helper in its context: this window owns the channels 7 and 8, and any
  // other id yields null, which attach_video reports as a missing channel.
  InvokeResult call(std::string_view name, const std::string& args) {
    auto promise = std::make_shared<std::promise<InvokeResult>>();
    auto future = promise->get_future();
    CallContext context{"viewer-x-0", [this](std::uint32_t id) -> std::shared_ptr<ByteChannel> {
                          if (id == 7) return channel7_;
                          if (id == 8) return channel8_;
                          return nullptr;
                        }};
    dispatcher_->invoke(context, name, args, [promise](InvokeResult r) { promise->set_value(std::move(r)); });
    return future.wait_for(30s) == std::future_status::ready ? future.get() : InvokeResult{false, "<no answer>"};
  }

  // Input packets that reached the host's end of the link, within `wait`.
  std::vector<proto::Packet> host_control(std::size_t want, std::chrono::milliseconds wait = 2000ms) {
    // Stops as soon as `want` packets have come and leaves later ones in the queue; after `wait`
    // it returns what it has, which may be fewer. Each pop waits at most 20 ms, so the deadline is
    // checked often.
    std::vector<proto::Packet> got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < want && std::chrono::steady_clock::now() < deadline)
      if (auto p = links_.host->control.pop_wait(std::chrono::milliseconds(20))) got.push_back(std::move(*p));
    return got;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<engine::HostingState> hosting_;
  std::shared_ptr<Engine> engine_;
  // Holds both ends for the whole test. The fixture runs no receive loop, so packets stay in the
  // host's queue until host_control takes them.
  link::LinkPair links_;
  Services services_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<FakeAudioStarter> audio_;
  // The fixture keeps one reference to each channel, so a use count of 1 means that no sink holds
  // it any more.
  std::shared_ptr<MemoryByteChannel> channel7_ = std::make_shared<MemoryByteChannel>();
  std::shared_ptr<MemoryByteChannel> channel8_ = std::make_shared<MemoryByteChannel>();
};

// ---- session_input ------------------------------------------------------------

TEST(InputMsgTest, ReadsEachKindAndRefusesWhatDoesNotFit) {
  // With `expected` set, the input must parse to exactly that one event; without it, the error
  // text must match in full.
  struct Case {
    std::string name;
    std::string json;
    std::optional<InputMsg> expected;
    std::string error;
  };
  // The values sit at the limits: 65535 fits 16 bits and 70000 does not, 2147483647 fits a signed
  // 32-bit field and one more does not, and 4294967296 is one too many for seq. A null seq reads
  // like an absent one. proto::Key takes modifiers, down, hid in that order, so {2, true, 4} is
  // hid 4 with modifiers 2.
  const std::vector<Case> cases = {
      {"move", R"([{"kind":"move","x":65535,"y":0}])", InputMsg{proto::PointerMove{65535, 0}, std::nullopt}, ""},
      {"button with a tag", R"([{"kind":"button","button":1,"down":true,"seq":42}])",
       InputMsg{proto::PointerButton{1, true}, 42}, ""},
      {"a button number above 4 is read (and refused when sent)", R"([{"kind":"button","button":7,"down":false}])",
       InputMsg{proto::PointerButton{7, false}, std::nullopt}, ""},
      {"scroll takes negative amounts", R"([{"kind":"scroll","dx":-3,"dy":2147483647}])",
       InputMsg{proto::Scroll{-3, 2147483647}, std::nullopt}, ""},
      {"key", R"([{"kind":"key","hid":4,"down":true,"modifiers":2,"seq":null}])",
       InputMsg{proto::Key{2, true, 4}, std::nullopt}, ""},
      {"other keys are ignored", R"([{"kind":"move","x":1,"y":2,"pressure":0.5}])",
       InputMsg{proto::PointerMove{1, 2}, std::nullopt}, ""},
      {"x beyond 16 bits", R"([{"kind":"move","x":70000,"y":0}])", std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {"kind missing", R"([{"x":1,"y":2}])", std::nullopt, "missing field `kind`"},
      {"unknown kind", R"([{"kind":"Move","x":1,"y":2}])", std::nullopt,
       "unknown variant `Move`, expected one of `move`, `button`, `scroll`, `key`"},
      {"key without modifiers", R"([{"kind":"key","hid":4,"down":true}])", std::nullopt, "missing field `modifiers`"},
      {"scroll beyond 32 bits", R"([{"kind":"scroll","dx":2147483648,"dy":0}])", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {"seq beyond 32 bits", R"([{"kind":"move","x":1,"y":2,"seq":4294967296}])", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {"an element that is not an object", R"([5])", std::nullopt,
       "invalid type: integer `5`, expected internally tagged enum InputMsg"},
      {"not an array", R"({"kind":"move"})", std::nullopt, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_input_msgs(base::Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      ASSERT_EQ(read->size(), 1u) << c.name;
      EXPECT_EQ(read->front(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

TEST_F(SessionCommandsTest, InputIsNumberedQueuedTaggedAndSentOnTheControlLane) {
  EXPECT_EQ(call("session_input", R"({"sessionId":"s-view","events":[
      {"kind":"move","x":10,"y":20,"seq":42},{"kind":"key","hid":4,"down":true,"modifiers":0},
      {"kind":"scroll","dx":-1,"dy":3,"seq":0}]})"),
            ok("null"));
  auto packets = host_control(3);
  ASSERT_EQ(packets.size(), 3u);
  // Numbering starts at 1 and follows the order of the events in the batch.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i].sequence, i + 1);
  EXPECT_EQ(packets[0].get<proto::InputEvent>()->action, proto::InputAction(proto::PointerMove{10, 20}));
  // Copies the three fields under the relay's lock so that the checks below run without it; the
  // other fields of the copy keep their defaults.
  const media::InputRelay relay = [&] {
    return shared("s-view")->relay.with([](media::InputRelay& r) {
      media::InputRelay copy;
      copy.next_input_seq = r.next_input_seq;
      copy.input_tags = r.input_tags;
      copy.unacked = r.unacked;
      return copy;
    });
  }();
  // The three events used 1, 2 and 3, so the next one would get 4.
  EXPECT_EQ(relay.next_input_seq, 4u);
  EXPECT_EQ(relay.unacked.size(), 3u) << "kept for resending until acknowledged";
  // Only the first event leaves a tag, pairing its packet number 1 with seq 42. The second has no
  // seq, and the third has seq 0, which is treated as no tag.
  EXPECT_EQ(relay.input_tags, (std::deque<std::pair<std::uint32_t, std::uint32_t>>{{1, 42}}));
}

TEST_F(SessionCommandsTest, InputErrorsAndWhatWasSentBeforeThem) {
  struct Case {
    std::string name;
    std::string args;
    InvokeResult answer;
    std::size_t sent;
  };
  // Two kinds of refusal differ in what was sent before them. The whole batch is parsed first, so
  // x = 70000 stops it before the valid move goes out. Button 7 parses and is refused only on
  // sending, when the move before it has already left; the move after it is not sent.
  const std::vector<Case> cases = {
      {"unknown session: skipped", R"({"sessionId":"nope","events":[{"kind":"move","x":1,"y":1}]})", ok("null"), 0},
      {"empty batch", R"({"sessionId":"nope","events":[]})", ok("null"), 0},
      {"button 7 ends the call after the events before it",
       R"({"sessionId":"s-view","events":[{"kind":"move","x":1,"y":1},{"kind":"button","button":7,"down":true},{"kind":"move","x":2,"y":2}]})",
       err("unknown input event type 7"), 1},
      {"host side refuses at the first event", R"({"sessionId":"s-host","events":[{"kind":"move","x":1,"y":1}]})",
       err(std::string(kViewingSideOnlyText)), 0},
      {"a field out of range sends nothing",
       R"({"sessionId":"s-view","events":[{"kind":"move","x":1,"y":1},{"kind":"move","x":70000,"y":1}]})",
       err("invalid args `events` for command `session_input`: invalid value: integer `70000`, expected u16"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("session_input", c.args), c.answer) << c.name;
    // Taking the packets also empties the queue for the next case, since all cases share one link.
    EXPECT_EQ(host_control(c.sent, 300ms).size(), c.sent) << c.name;
  }
}

TEST_F(SessionCommandsTest, WithoutAnEngineInputAndVideoAnswerTheEngineErrors) {
  // An empty batch for an unknown session answers null while an engine is present, so the error
  // below comes from the missing engine and not from the arguments.
  services_.video->engine.reset();
  EXPECT_EQ(call("session_input", R"({"sessionId":"x","events":[]})"), err(std::string(kEngineFailedText)));
  EXPECT_EQ(call("attach_video", R"({"sessionId":"x","onAu":7})"), err(std::string(kVideoEngineFailedText)));
  EXPECT_EQ(
      call("attach_video", R"({"sessionId":"x","onAu":"seven"})"),
      err("invalid args `onAu` for command `attach_video`: invalid type: string \"seven\", expected a channel id"))
      << "a malformed channel is an argument error first";
}

// ---- attach_video -------------------------------------------------------------

media::ReceivedFrame frame_of(const base::Bytes& bytes, std::uint32_t number, bool key) {
  media::ReceivedFrame f;
  f.bytes = bytes;
  f.frame_number = number;
  f.frame_time_us = 1'000'000 + number;
  f.display_tag = 42;
  f.keyframe = key;
  return f;
}

// Calls the sink under the lock that also guards its replacement, so a frame goes to either the
// old or the new window. Without a sink the frame is dropped silently.
void deliver(media::SessionShared& shared, const media::ReceivedFrame& frame) {
  shared.video_sink.with([&](std::shared_ptr<media::VideoSink>& sink) {
    if (sink) sink->take(frame);
  });
}

TEST_F(SessionCommandsTest, AttachBindsTheWindowsChannelAndTheNextAttachTakesOver) {
  auto hook = std::make_shared<RecordingHook>();
  session::set_session_hook(hook);
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":7})"), ok("null"));
  const base::Bytes keyframe(1000, 0xAB);
  deliver(*shared("s-view"), frame_of(keyframe, 5, true));
  auto got = channel7_->take();
  ASSERT_EQ(got.size(), 1u);
  // The 1000 bytes of the frame follow a header of 32 bytes, whose first eight are checked next.
  EXPECT_EQ(got[0].size(), 1032u);
  EXPECT_EQ(base::Bytes(got[0].begin(), got[0].begin() + 8), (base::Bytes{0x55, 0x41, 0x52, 0x54, 1, 0, 0, 0}));

  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":8})"), ok("null"));
  // Not a keyframe, yet it is passed on: a newly attached window gets whatever frame arrives next.
  deliver(*shared("s-view"), frame_of(keyframe, 6, false));
  EXPECT_TRUE(channel7_->take().empty()) << "the first window is let go";
  EXPECT_EQ(channel8_->take().size(), 1u);
  // Only the fixture's own reference is left. A sink that kept its channel would hold on to the
  // window that was replaced.
  EXPECT_EQ(channel7_.use_count(), 1) << "the replaced sink released its channel";

  // A window that has closed still lets the recording have the frame.
  channel8_->close();
  deliver(*shared("s-view"), frame_of(keyframe, 7, false));
  // Frame 7 is listed although its window was closed, so recording does not depend on delivery to
  // the window.
  EXPECT_EQ(hook->video, (std::vector<std::string>{"s-view#5", "s-view#6", "s-view#7"}));
}

TEST_F(SessionCommandsTest, AttachErrorsInstallNothing) {
  struct Case {
    std::string name;
    std::string args;
    InvokeResult answer;
  };
  const std::vector<Case> cases = {
      {"no such session", R"({"sessionId":"gone","onAu":7})", err("That session has already ended.")},
      {"a channel this window does not have", R"({"sessionId":"s-view","onAu":9})",
       err("invalid args `onAu` for command `attach_video`: no channel 9 in this window")},
      {"channel id beyond 32 bits", R"({"sessionId":"s-view","onAu":4294967296})",
       err("invalid args `onAu` for command `attach_video`: invalid type: integer `4294967296`, expected a channel "
           "id")},
  };
  for (const auto& c : cases) EXPECT_EQ(call("attach_video", c.args), c.answer) << c.name;
  // Two of the cases name a live session, so a bad channel has to be noticed before a sink is
  // installed or audio is started.
  EXPECT_FALSE(shared("s-view")->video_sink.get());
  EXPECT_EQ(audio_->starts, 0);
}

TEST_F(SessionCommandsTest, AttachToALoopbackSessionForcesAKeyframeAndStartsNoAudio) {
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-loop","onAu":7})"), ok("null"));
  // The first lock guards the session map and the second, further down, the sink of one session;
  // the session's lock is taken inside the map's.
  std::lock_guard lock(engine_->loopback_mutex());
  const auto& loop = engine_->loopback_sessions().at("s-loop");
  // The fixture cleared this flag, so the attach raised it. A new window can decode nothing until
  // a keyframe arrives.
  EXPECT_TRUE(loop.shared->force_keyframe.load());
  std::lock_guard sink_lock(loop.shared->sink_mutex);
  EXPECT_TRUE(loop.shared->sink);
  EXPECT_EQ(audio_->starts, 0);
}

TEST_F(SessionCommandsTest, ViewerAudioStartsOnceAndLaterAttachesSwapTheTap) {
  auto hook = std::make_shared<RecordingHook>();
  session::set_session_hook(hook);
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":7})"), ok("null"));
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":8})"), ok("null"));
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-host","onAu":8})"), ok("null"));
  // Three attaches but one start: the second attach to s-view finds its audio already running, and
  // s-host is not a viewing session.
  EXPECT_EQ(audio_->starts, 1) << "one thread per viewed session; none for a hosted one";
  EXPECT_EQ(audio_->last_session, "s-view");
  EXPECT_TRUE(audio_->had_link);
  ASSERT_EQ(audio_->sinks.size(), 1u);
  EXPECT_EQ(audio_->sinks[0]->recording_active(), true);
  // Sent through the sink given at the only start, after a later attach has replaced the window.
  // The packet must still reach the hook.
  audio_->sinks[0]->record_audio_packet(1, 960, base::Bytes{1, 2});
  EXPECT_EQ(hook->audio, (std::vector<std::string>{"s-view#960"}));
  // Ending the session stops the audio thread before anything else.
  EXPECT_TRUE(engine_->end_session("s-view"));
}

TEST_F(SessionCommandsTest, AFailedAudioStartLeavesOneLineAndTheAttachSucceeds) {
  audio_->fail_with = "the link has no audio keys";
  // The capture works because call waits for the answer, so the line is written before the text is
  // collected.
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":7})"), ok("null"));
  const std::string err_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(err_text.find("tovak-remote: session audio not recorded: the link has no audio keys\n"), std::string::npos)
      << err_text;
  // A failed start must not mark the session as having audio, or this second attach would skip the
  // start.
  audio_->fail_with.clear();
  EXPECT_EQ(call("attach_video", R"({"sessionId":"s-view","onAu":7})"), ok("null"));
  // The failed attempt is included in the count.
  EXPECT_EQ(audio_->starts, 2) << "the next attach tries again";
}

// ---- request_keyframe ---------------------------------------------------------

TEST_F(SessionCommandsTest, KeyframeRequestsRaiseTheFlagAndOnlyTheViewerAsksTheHost) {
  // The sessions differ in `asks_host` alone: force_keyframe is raised on both sides,
  // user_keyframe_request only where there is a host to ask.
  struct Case {
    std::string name;
    std::string session;
    bool asks_host;  // the receive loop sends the request on its next pass
  };
  const std::vector<Case> cases = {
      {"viewing side", "s-view", true},
      {"hosting side: the flag only", "s-host", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("request_keyframe", R"({"sessionId":")" + c.session + R"("})"), ok("null")) << c.name;
    EXPECT_TRUE(shared(c.session)->force_keyframe.load()) << c.name;
    EXPECT_EQ(shared(c.session)->user_keyframe_request.load(), c.asks_host) << c.name;
  }
  // An unknown session is an error here, whereas session_input skips it and answers null.
  EXPECT_EQ(call("request_keyframe", R"({"sessionId":"gone"})"), err("That session has already ended."));
}

}  // namespace
}  // namespace tr::ipc
