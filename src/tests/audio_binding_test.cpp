/*
 * Drives the audio commands as a page would, by name and JSON text through the dispatcher, with
 * fake devices and a recording event sink in place of real ones. The fixture builds a dispatcher
 * on the fallback engine, binds the audio commands to it and turns the callback answer into a
 * plain return value. Its microphone stalls from the start, so opening the meter runs into its
 * time limit. One test skips the dispatcher and holds the emit function directly, to check what
 * happens once its owner is gone.
 */
#include "audio_binding.hpp"

#include <gtest/gtest.h>

#include <future>

#include "tr/audio/fake_device.hpp"
#include "tr/ipc/engine_handle.hpp"

namespace tr::app {
namespace {

// When ok is false, json carries the plain error text instead of a JSON value.
struct Answer {
  bool ok = false;
  std::string json;
};

class AudioThroughDispatcher : public ::testing::Test {
 protected:
  AudioThroughDispatcher() {
    auto handles = ipc::fallback_engine_handles();
    ipc::Services services;
    services.engine = handles.api;
    services.video = handles.video;
    services.deep_links = std::make_shared<ipc::DeepLinkQueue>();
    dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(services));
    layer_ = std::make_shared<audio::FakeAudioDeviceLayer>();
    // The stalled input is in place before the commands are made from this layer.
    FakeStall();
    auto commands = std::make_shared<AudioCommands>(sink_, layer_);
    // Cuts the wait for the microphone to 200 ms so the stalled case ends quickly; the error text
    // it expects still reads "5 s". It is set before the bind, which moves the pointer away.
    commands->env().meter_open_wait = std::chrono::milliseconds(200);
    bind_audio_commands(*dispatcher_, std::move(commands));
  }
  ~AudioThroughDispatcher() override {
    // The stall is lifted before the meter is stopped, so that an open still held in the device
    // can go on. Both run in the destructor body, while the dispatcher and the layer still exist.
    if (layer_->input) layer_->input->release_stall();
    call("audio_meter_stop", "{}");
  }

  void FakeStall() {
    audio::FakeAudioDevice::Script s;
    s.stall_input = true;
    layer_->input = std::make_shared<audio::FakeAudioDevice>(s);
  }

  // Waits for the answer, so it may come on this thread or another, and the captured promise stays
  // alive until then. A command that never answers would hang the test, and a second answer would
  // make set_value throw.
  Answer call(std::string_view name, std::string_view args) {
    std::promise<Answer> answer;
    dispatcher_->invoke({}, name, args, [&](ipc::InvokeResult r) {
      answer.set_value(Answer{r.ok, std::move(r.json)});
    });
    return answer.get_future().get();
  }

  std::shared_ptr<ipc::RecordingEventSink> sink_ = std::make_shared<ipc::RecordingEventSink>();
  std::shared_ptr<audio::FakeAudioDeviceLayer> layer_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(AudioThroughDispatcher, CommandsAnswerWithTheirValuesAndErrors) {
  struct Case {
    const char* name;
    std::string_view command;
    std::string_view args;
    bool ok;
    std::string expected;
  };
  // The rows run in order on one fixture. A volume of 1.7 is clamped to 1.0, so that row expects
  // the same record as the fresh one. The last row gives the spec as an array, read by position in
  // the field order lossPct, burst, rttMs, jitterMs, seconds, frameMs and so on: the sixth value,
  // 0, is frameMs, hence the refusal.
  const Case cases[] = {
      {"fresh record", "audio_get_state", R"({"sessionId":"s"})", true,
       R"({"hostMuted":false,"hostVolume":1.0,"micMuted":false,"micVolume":1.0,"micMode":"off","pttHeld":false,"echoCancellation":true,"fec":true,"sidetone":false,"sound":"playing"})"},
      {"volume clamps", "audio_command", R"({"sessionId":"s","cmd":{"kind":"setVolume","lane":"host","volume":1.7}})",
       true,
       R"({"hostMuted":false,"hostVolume":1.0,"micMuted":false,"micVolume":1.0,"micMode":"off","pttHeld":false,"echoCancellation":true,"fec":true,"sidetone":false,"sound":"playing"})"},
      {"missing argument", "audio_command", R"({"sessionId":"s"})", false,
       "command audio_command missing required key cmd"},
      {"record field missing", "audio_set_defaults",
       R"({"defaults":{"hostAudio":true,"hostVolume":1,"micMode":"off","echoCancellation":true,"fec":true}})", false,
       "invalid args `defaults` for command `audio_set_defaults`: missing field `pttKey`"},
      {"stalled microphone", "audio_meter_start", "{}", false, "microphone did not open within 5 s"},
      {"meter stop", "audio_meter_stop", "{}", true, "null"},
      {"no devices", "audio_devices", "{}", true, R"({"outputs":[],"inputs":[],"systemCapture":"fake monitor"})"},
      {"check spec incomplete", "audio_check", R"({"spec":{"lossPct":0}})", false,
       "invalid args `spec` for command `audio_check`: missing field `burst`"},
      {"check refused before the run", "audio_check", R"({"spec":[0,1,0,0,2,0,true,true,1,7]})", false,
       "frameMs must be at least 1"},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.json, c.expected) << c.name;
  }
  const auto events = sink_->events();
  // Of all the rows only the volume command reports a state; reads, refused calls and the failed
  // meter start send nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "audio://state");
}

// Telling the pages is secondary: when the sink fails, the command still succeeds and answers with
// the changed record.
TEST_F(AudioThroughDispatcher, AFailedEventLeavesTheAnswer) {
  sink_->fail_with("window gone");
  const Answer a = call("audio_command", R"({"sessionId":"s","cmd":{"kind":"muteAll","muted":true}})");
  EXPECT_TRUE(a.ok);
  EXPECT_NE(a.json.find(R"("hostMuted":true)"), std::string::npos);
}

TEST(AudioCommandsOwner, NoEventLeavesAfterItIsGone) {
  auto sink = std::make_shared<ipc::RecordingEventSink>();
  auto commands = std::make_shared<AudioCommands>(sink, std::make_shared<audio::FakeAudioDeviceLayer>());
  // A copy that outlives the owner. After the reset it must return false without touching the
  // sink, which the test itself keeps alive; the count staying at 1 shows that the second call
  // never got there.
  audio::EmitFn emit = commands->env().emit;  // as a meter thread holds it
  EXPECT_TRUE(emit("audio://meter", "{}"));
  commands.reset();
  EXPECT_FALSE(emit("audio://meter", "{}"));
  EXPECT_EQ(sink->events().size(), 1u);
}

TEST_F(AudioThroughDispatcher, AudioCheckAnswersWithItsFigures) {
  const Answer a = call("audio_check", R"({"spec":{"lossPct":0,"burst":1,"rttMs":40,"jitterMs":0,"seconds":2,)"
                                       R"("frameMs":20,"red":true,"fec":true,"redDist":1,"seed":1}})");
  // Stops here on failure, since the text would then be an error message and not JSON to parse.
  ASSERT_TRUE(a.ok) << a.json;
  auto figures = base::parse_json(a.json);
  ASSERT_TRUE(figures.ok());
  std::vector<std::string> keys;
  for (auto it = figures->begin(); it != figures->end(); ++it) keys.push_back(it.key());
  // Compared in order, so the parser has to keep the order of the text; one that sorted its keys
  // would put "gapPct" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"p50Ms", "p95Ms", "gapPct", "repairedPct", "mos", "wireLossPct", "kbps",
                                            "markersSeen", "markersMissing", "maxPlcRun"}));
  // The score is checked only for being a number, while the wire loss is exact because the spec
  // asks for a loss of 0.
  EXPECT_TRUE((*figures)["mos"].is_number()) << a.json;
  EXPECT_EQ((*figures)["wireLossPct"], 0.0);
}

}  // namespace
}  // namespace tr::app
