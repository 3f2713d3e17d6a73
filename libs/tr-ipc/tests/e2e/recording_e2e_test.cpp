// Recording between two processes. On the viewer: the headless engine node
// hosts, this process views through the dispatcher and records what its
// video channel hands on. On the host: this process hosts under a policy that
// requires recording, the node views; the session's end finishes the
// compliance recording by itself. Each recording is exported and decoded
// whole by ffprobe.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ask_after_chain.hpp"
#include "viewer_frames.hpp"
#include "ipc_test_util.hpp"
#include "tr/engine/remote.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "tr/ipc/memory_channel.hpp"
#include "tr/ipc/session_commands.hpp"
#include "tr/record/library.hpp"
#include "tr/record/recorder.hpp"
#include "tr/record/recorder_hook.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/run_tool.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

const std::string kNode = testsupport::engine_node_path();
using test::AskAfterChain;

using Probe = testsupport::ShellRun;
constexpr auto run = testsupport::run_shell;

// The recordings folder, its policy and the recorder installed as the
// process's session hook, as start-up installs them.
struct Recording {
  // Declared first and so destroyed last: the store, policy and recorder members let go before the
  // directory does.
  testsupport::TempDir dir{"tr-rec-e2e"};
  std::shared_ptr<const record::RecordingStore> store;
  std::shared_ptr<record::PolicyFile> policy;
  std::shared_ptr<record::LiveRecorder> recorder;

  // When the store cannot be opened the constructor returns early and leaves all three pointers
  // null. Tests therefore assert `recorder` before they use anything else here.
  explicit Recording(bool host_mandatory) {
    std::array<std::uint8_t, 32> key{};
    key.fill(9);
    auto opened = record::open_recording_store(dir.path() / "recordings", record::SecretKey(key));
    if (!opened) return;
    store = std::make_shared<const record::RecordingStore>(std::move(*opened));
    // The policy file lies inside the recordings folder itself, so the store must be open before
    // its path is known.
    policy = std::make_shared<record::PolicyFile>(store->folder / record::kPolicyFile);
    record::RecordingPolicy p;
    p.host_mandatory = host_mandatory;
    (void)policy->save_policy(p);
    // The recorder gets the same store and policy objects that library() hands to the library
    // commands, so both sides work on one folder and one policy.
    record::RecorderEnv env;
    env.store = store;
    env.policy = policy;
    recorder = std::make_shared<record::LiveRecorder>(env);
    // The hook belongs to the process, not to this object: a second Recording alive at the same
    // time would replace it, and the destructor of either would clear it.
    session::set_session_hook(std::make_shared<record::RecorderHook>(recorder));
  }
  // Without this the hook would stay installed after the test, and sessions of a later test in
  // this process would still reach this recorder.
  ~Recording() { session::set_session_hook(nullptr); }

  // The folder callback captures `this`, so the returned environment must not outlive the
  // Recording. It answers every requested user folder with the same path under the temporary
  // directory, which keeps exports out of the real user's folders.
  record::LibraryEnv library() {
    record::LibraryEnv env;
    env.store = store;
    env.policy = policy;
    env.live = recorder;
    env.user_folder = [this](record::UserFolder) -> base::Result<fs::path, std::string> {
      return dir.path() / "Videos";
    };
    return env;
  }

  // The one finished recording once the library lists it.
  std::optional<base::Json> finished(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto env = library();
      auto listed = record::run_library_command(env, "record_list", {});
      // Exactly one entry is accepted. An error, an empty list or an unfinished entry is simply
      // polled again after 100 ms; two entries never match and run into the time limit.
      if (listed && listed->size() == 1 && (*listed)[0]["finished"] == true) return (*listed)[0];
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Exports the recording and decodes the file with ffprobe; returns the
  // number of video frames it read.
  std::uint64_t exported_frames(const std::string& id) {
    auto env = library();
    auto exported = record::run_library_command(env, "record_export", {base::Json(id), base::Json()});
    EXPECT_TRUE(exported.ok()) << (exported ? "" : exported.error());
    if (!exported) return 0;
    const std::string file = exported->get<std::string>();
    // The single quotes keep a space in the path from splitting the argument. Selecting only video
    // streams makes streams[0] below the first video stream, whatever else the file holds.
    Probe probe =
        run("ffprobe -v error -select_streams v -show_entries stream=codec_name,nb_read_frames "
            "-count_frames -of json '" +
            file + "'");
    EXPECT_EQ(probe.status, 0) << probe.output;
    auto json = base::parse_json(probe.output);
    EXPECT_TRUE(json.ok()) << probe.output;
    // Returning 0 also fails the callers' own comparisons, and it avoids indexing a stream that is
    // not there.
    if (!json || (*json)["streams"].empty()) return 0;
    EXPECT_EQ((*json)["streams"][0]["codec_name"], "h264");
    // -count_frames decodes every frame: a decoding error would stand in the
    // output before the JSON. (A null-muxer run would object to frames that
    // arrived closer together than its own time base, which is no fault of
    // the file.)
    return std::stoull((*json)["streams"][0]["nb_read_frames"].get<std::string>());
  }
};

class RecordingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kNode)) << kNode;
    // Looked up before anything starts, so that a machine without the tool fails at once with a
    // clear reason and not at the export, minutes into a session.
    ASSERT_EQ(run("command -v ffprobe").status, 0) << "ffmpeg is not installed";
    ASSERT_TRUE(service_.start());
    // Set before the tests start any node or engine, all of which are pointed at this service. The
    // variable set next is for the engine inside this process; the child processes receive theirs
    // through env_.
    service_.set_relay({relay_.address()});
    ::setenv("TR_LINK_LOOPBACK", "1", 1);
  }
  // GoogleTest calls this even after a fatal failure in SetUp or the test body, so the variable
  // does not leak into the next test.
  void TearDown() override { ::unsetenv("TR_LINK_LOOPBACK"); }

  std::vector<std::string> node(const testsupport::TempDir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {kNode, dir.path().string(), service_.base_url()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }

  tr::test::RdvTestService service_;
  testsupport::UdpRelay relay_;
  const std::vector<std::string> env_ = {"TR_LINK_LOOPBACK=1"};
};

TEST_F(RecordingE2e, TheViewerRecordsWhatItsVideoChannelReceives) {
  testsupport::TempDir host_dir, view_dir;
  ChildProcess host(node(host_dir, {"host"}), env_);
  const std::string id = host.line_starting("id ").value_or("");
  const std::string code = host.line_starting("code ").value_or("");
  ASSERT_FALSE(id.empty()) << "the host printed:\n" << host.transcript();

  // Built before the viewing engine and its session, so the hook is in place when the session
  // begins. With `false` the policy requires nothing, and the test starts the recording by
  // command.
  Recording rec(false);
  ASSERT_TRUE(rec.recorder);
  const auto made = testsupport::make_local_engine(view_dir.path(), service_.base_url());
  ASSERT_TRUE(made.engine) << made.error;
  const auto viewer = made.engine;
  auto connected = viewer->connect(ConnectRequest{id, code, SecretKind::OneTimeCode});
  ASSERT_TRUE(connected) << connected.error().text;
  const std::string session = connected->session_id;

  // The services are fakes except for the video engine, which is replaced by the real one holding
  // the session; attach_video thus works on real frames.
  Services services = test::fake_services(std::make_shared<test::FakeEngine>());
  services.video->engine = viewer;
  Dispatcher dispatcher(services);
  register_session_commands(dispatcher,
                            std::make_shared<SessionCommands>(SessionCommandsConfig{services.video, {}, nullptr}));
  auto channel = std::make_shared<MemoryByteChannel>();
  // Only channel number 7 resolves, and it must agree with "onAu":7 in the attach_video call
  // below; any other number gets null.
  CallContext context{"viewer-" + session + "-remote-0",
                      [&](std::uint32_t n) -> std::shared_ptr<ByteChannel> { return n == 7 ? channel : nullptr; }};

  // The recording starts before the window attaches. Were it the other way round, the window could
  // receive frames the recorder never saw, and the skipped count compared below would no longer
  // match.
  auto started = record::run_recorder_command(rec.recorder.get(), "record_start",
                                              {base::Json{{"sessionId", session},
                                                          {"deviceId", id},
                                                          {"deviceName", "Node"},
                                                          {"codec", "h264"},
                                                          {"width", 1920},
                                                          {"height", 1080}}});
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string recording_id = (*started)["recordingId"].get<std::string>();

  // The window attaches once frames flow, so that it starts with frames it
  // cannot use: the recording skips exactly those.
  ASSERT_TRUE(test::frames_delivered(*viewer, session, 3, 120s)) << "the session delivered no frames";
  // Shared with the callback, because an answer may arrive after the wait has timed out and the
  // test has returned; the promise must still exist then.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto answered = promise->get_future();
  dispatcher.invoke(context, "attach_video", R"({"sessionId":")" + session + R"(","onAu":7})",
                    [promise](InvokeResult r) { promise->set_value(std::move(r)); });
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(answered.get(), test::ok("null"));

  // About two seconds of the session: at least one cut after a second.
  std::vector<base::Bytes> messages;
  // Taking empties the channel, so messages are gathered in one list from the very first;
  // first_keyframe needs the whole sequence to give a position that counts.
  auto take = [&] {
    for (auto& m : channel->take()) messages.push_back(std::move(m));
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    take();
    auto status = rec.recorder->recording_status(session);
    // Leaving the loop by the deadline is no failure in itself; the assertions after it judge the
    // status that was reached.
    if (status.stats && status.stats->fragments >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto running = rec.recorder->recording_status(session);
  take();  // a frame reaches the channel before the recording
  ASSERT_TRUE(running.stats);
  EXPECT_GE(running.stats->fragments, 2u);
  // The index of the first keyframe equals the number of frames before it: with the keyframe at
  // index 5, messages 0 to 4 must have been skipped, so the recorder has to report 5.
  EXPECT_EQ(running.stats->skipped_before_keyframe, test::first_keyframe(messages))
      << "the recording skips the window's frames before its first keyframe, and only those";
  // Rules out a run without any keyframe, where the index would not point into the list and the
  // comparison above would prove nothing.
  EXPECT_LT(test::first_keyframe(messages), messages.size());

  // The recording is stopped by its session's id, while the session is still live. Ending the
  // session comes second, so it is the command that finishes the recording here.
  auto stopped =
      record::run_recorder_command(rec.recorder.get(), "record_stop", {base::Json(session), base::Json(false)});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(viewer->end_session(session));

  auto listed = rec.finished(10s);
  ASSERT_TRUE(listed) << "the stopped recording is listed, finished";
  EXPECT_EQ((*listed)["id"], recording_id);
  EXPECT_EQ((*listed)["deviceName"], "Node");
  // The sample count was read while frames were still arriving, so the file may hold more but not
  // fewer: with 60 counted, 63 exported frames pass and 59 fail.
  EXPECT_GE(rec.exported_frames(recording_id), running.stats->video_samples);
}

TEST_F(RecordingE2e, AHostThatRequiresRecordingRecordsEachIncomingSessionToItsEnd) {
  testsupport::TempDir host_dir, config_dir, view_dir;
  // Must precede the hosting engine, so that the hook and the saved policy already apply to the
  // first incoming session.
  Recording rec(true);
  ASSERT_TRUE(rec.recorder);
  const auto made = testsupport::make_local_engine(host_dir.path(), service_.base_url());
  ASSERT_TRUE(made.engine) << made.error;
  const auto host = made.engine;
  auto identity = host->get_identity();
  ASSERT_TRUE(identity) << identity.error().text;

  // The consent prompter reports its prompts to this sink, where the loop below finds them; the
  // answers go back through the dispatcher.
  auto events = std::make_shared<RecordingEventSink>();
  Services services = test::fake_services(std::make_shared<test::FakeEngine>());
  services.video->engine = host;
  Dispatcher dispatcher(services);
  SessionCommandsConfig config;
  config.video = services.video;
  // Captures the directory by reference, which holds because config_dir is declared before the
  // dispatcher and so outlives it.
  config.hosting.config_dir = [&]() -> base::Result<fs::path, std::string> { return config_dir.path(); };
  config.hosting.credentials = std::make_shared<host_service::MemoryCredentialStore>();
  config.hosting.incoming = services.incoming;
  config.hosting.permissions = services.permissions;
  // Takes the config_dir callback as an argument, so that member has to be assigned before this
  // line.
  config.hosting.consent = ui_consent_prompter(events, services.consents, config.hosting.config_dir);
  // Wraps the chain of gates it is handed and leaves the decision hook unused.
  config.hosting.agent.wrap_gate = [](std::shared_ptr<IncomingGate> chain,
                                      host_service::AgentDecisionHook) -> std::shared_ptr<IncomingGate> {
    return std::make_shared<AskAfterChain>(std::move(chain));
  };
  register_session_commands(dispatcher, std::make_shared<SessionCommands>(std::move(config)));
  // Hosting has to be on before the viewer process starts, since that process connects straight
  // away with the identity read above.
  const auto on = test::call(dispatcher, "host_set_enabled", R"({"enabled":true})").result;
  ASSERT_TRUE(on.ok) << on.json;

  ChildProcess viewer(node(view_dir, {"view", identity->device_id, identity->one_time_code, "150", "90"}), env_);
  // The consent prompt, accepted from the main window.
  bool accepted = false;
  // Up to 600 passes 100 ms apart, about a minute. Each pass scans all events from the start and
  // tries the first consent prompt only, so an answer that was refused is tried again with the
  // same id.
  for (int i = 0; i < 600 && !accepted; ++i) {
    for (const auto& e : events->events()) {
      if (e.name != "host://consent") continue;
      const std::string prompt = base::Json::parse(e.payload)["id"].get<std::string>();
      accepted =
          test::call(dispatcher, "host_consent_answer", R"({"id":")" + prompt + R"(","answer":"accept"})").result.ok;
      break;
    }
    if (!accepted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(accepted) << "no consent prompt; the viewer printed:\n" << viewer.transcript();
  // What follows the prefix is the session's id; the transcript and the listed recording are both
  // checked against it below.
  const auto session = viewer.line_starting("live ", 60s);
  ASSERT_TRUE(session) << viewer.transcript();
  EXPECT_TRUE(viewer.line_starting("frames ", 120s));
  // Nothing in this process tells the viewer to stop: the node ends the session by itself, which
  // is the ending the recording has to follow.
  EXPECT_TRUE(viewer.line_starting("ended", 30s));
  // The viewer learns it from the session itself: its first live state
  // already carries the host's requirement.
  const std::string said = viewer.transcript();
  // The newline in the pattern pins the end of the line, so the requirement must be the last thing
  // that state reports.
  EXPECT_NE(said.find("state-live " + *session + " recording-required\n"), std::string::npos) << said;

  // The viewer left: the host's session ends and with it the recording.
  auto listed = rec.finished(60s);
  ASSERT_TRUE(listed) << "the compliance recording is finished by the session's end";
  EXPECT_EQ((*listed)["sessionId"], *session);
  EXPECT_TRUE((*listed)["deviceName"].get<std::string>().ends_with(" (incoming)"));
  EXPECT_EQ((*listed)["mandatory"], true);
  const auto& markers = (*listed)["markers"];
  // Guards the indexing below and keeps the two checked markers apart: with three, index 1 is the
  // mandatory one and index 2 the session's end.
  ASSERT_GE(markers.size(), 3u);
  EXPECT_EQ(markers[1]["kind"], "mandatory");
  EXPECT_EQ(markers[markers.size() - 1]["label"], "Session ended");
  // No sample count was taken during the session, so there is no number to compare with; one
  // decoded frame is enough.
  EXPECT_GT(rec.exported_frames((*listed)["id"].get<std::string>()), 0u);

  // Switched off only after the recording was found finished, so that this cannot be what finished
  // it.
  const auto off = test::call(dispatcher, "host_set_enabled", R"({"enabled":false})").result;
  EXPECT_TRUE(off.ok) << off.json;
}

}  // namespace
}  // namespace tr::ipc
