/*
 * Runs audio commands by name with JSON argument texts and compares the JSON answers, error texts
 * and emitted events with exact strings. A call goes through Fixture::call, which parses the
 * arguments, hands them to run_audio_command with the shared AudioState, and turns the result back
 * into text. State changes also reach the Recorder through the emit function stored in the
 * environment. Each command test or table case starts with a Fixture of its own, so no session
 * record or default carries over. The last test bypasses the commands and builds device lists
 * directly from a fake layer.
 */
#include "tr/audio/audio_state.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tr/audio/audio_commands.hpp"
#include "tr/audio/fake_device.hpp"

namespace tr::audio {
namespace {

using base::Json;

// The result is dereferenced without a check, so the text must be valid JSON. It is meant for
// literals and for answers that the code has just dumped.
Json parse(std::string_view text) { return *base::parse_json(text); }

// Keeps events in the order they were sent, as pairs of event name and payload text, so tests can
// check both the count and the last entry.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> events;
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive it and
  // stay at the same address. It answers true for every event.
  EmitFn fn() {
    return [this](std::string_view e, const std::string& p) {
      events.emplace_back(std::string(e), p);
      return true;
    };
  }
};

// The recorder must be declared before env, because env's initializer calls recorder.fn() and
// members are built in declaration order. Copying a Fixture would leave the copy's env sending to
// the first one's recorder.
struct Fixture {
  Recorder recorder;
  AudioCommandEnv env{std::make_shared<AudioState>(), nullptr, recorder.fn()};
  // Runs a command; the answer as JSON text or "error <arg>: <text>".
  std::string call(std::string_view name, std::vector<std::string_view> args = {}) {
    // Each argument is JSON text of its own, so a session id needs its inner quotes: "s1" with
    // quotes parses to a string, while bare s1 would not parse.
    std::vector<Json> values;
    for (auto a : args) values.push_back(parse(a));
    auto r = run_audio_command(env, name, values);
    // Puts argument name and message into one string, for example "error cmd: missing field
    // `kind`", so a table needs just one expected text for success or failure.
    if (!r) return "error " + r.error().arg + ": " + r.error().text;
    return base::dump_json(*r);
  }
};

// Compared as whole text, so key order and number format (1.0, not 1) count as well as the values.
// A new field in the state has to be added here at its place.
constexpr std::string_view kFreshState =
    R"({"hostMuted":false,"hostVolume":1.0,"micMuted":false,"micVolume":1.0,"micMode":"off","pttHeld":false,"echoCancellation":true,"fec":true,"sidetone":false,"sound":"playing"})";

TEST(AudioCommands, FreshRecordIsMadeFromTheDefaultsAndKept) {
  Fixture f;
  EXPECT_EQ(f.call("audio_get_state", {R"("s1")"}), kFreshState);
  // The mute has to be visible to the next call, which shows that separate calls with the same id
  // work on one stored record.
  f.call("audio_command", {R"("s1")", R"({"kind":"setMuted","lane":"host","muted":true})"});
  EXPECT_NE(f.call("audio_get_state", {R"("s1")"}), kFreshState) << "the first call stored the record";
  // Ending a session that was never created is no error: it gives the same null as ending a real
  // one.
  EXPECT_EQ(f.call("audio_end_session", {R"("unknown")"}), "null");
  EXPECT_EQ(f.call("audio_end_session", {R"("s1")"}), "null");
  EXPECT_EQ(f.call("audio_get_state", {R"("s1")"}), kFreshState) << "a removed id starts afresh";
}

// The session's audio thread says whether its host sound is heard: the
// record and the page hear of each change once, and the controls stay.
TEST(AudioCommands, TheStateSaysWhetherTheHostSoundIsHeard) {
  Fixture f;
  // Creates the record with a host volume that differs from the default 1.0, so the 0.5 checked
  // below proves that sound reports leave the controls alone.
  f.call("audio_command", {R"("s")", R"({"kind":"setVolume","lane":"host","volume":0.5})"});
  // Drops the event sent by setVolume, so that the count below covers the set_sound calls alone.
  f.recorder.events.clear();
  // Four reports with one repeat: the second NoOutput equals the stored value and sends nothing,
  // which leaves three events.
  const HostSound told[] = {HostSound::NoOutput, HostSound::NoOutput, HostSound::NoHostSound, HostSound::Playing};
  for (HostSound s : told) f.env.state->set_sound("s", s, f.recorder.fn());
  ASSERT_EQ(f.recorder.events.size(), 3u) << "a repeat is not sent again";
  for (const auto& [event, payload] : f.recorder.events) EXPECT_EQ(event, "audio://state");
  const std::string_view says[] = {"noOutput", "noHostSound", "playing"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto payload = parse(f.recorder.events[i].second);
    EXPECT_EQ(payload["state"]["sound"], says[i]);
    EXPECT_EQ(payload["state"]["hostVolume"], 0.5);
  }
  // Without an emit function the record must still change; only the notification is left out.
  f.env.state->set_sound("s", HostSound::NoOutput, nullptr);
  EXPECT_EQ(parse(f.call("audio_get_state", {R"("s")"}))["sound"], "noOutput");
}

TEST(AudioCommands, CommandSequences) {
  struct Case {
    const char* name;
    std::vector<std::string_view> commands;
    std::string_view expected;  // the last answer
  };
  // Each expected text is a piece of the last answer, not the whole. Pieces with several fields
  // rely on those keys standing next to each other, as in kFreshState.
  const Case cases[] = {
      {"volume above 1 clamps to 1", {R"({"kind":"setVolume","lane":"host","volume":1.7})"}, R"("hostVolume":1.0)"},
      {"volume below 0 clamps to 0", {R"({"kind":"setVolume","lane":"mic","volume":-0.2})"}, R"("micVolume":0.0)"},
      {"mic mode off releases push-to-talk",
       {R"({"kind":"setPtt","held":true})", R"({"kind":"setMicMode","mode":"off"})"},
       R"("micMode":"off","pttHeld":false)"},
      {"mic mode open keeps push-to-talk",
       {R"({"kind":"setPtt","held":true})", R"({"kind":"setMicMode","mode":"open"})"},
       R"("micMode":"open","pttHeld":true)"},
      {"mute all, then unmute the mic",
       {R"({"kind":"muteAll","muted":true})", R"({"kind":"setMuted","lane":"mic","muted":false})"},
       R"("hostMuted":true,"hostVolume":1.0,"micMuted":false)"},
      {"echo cancellation and FEC",
       {R"({"kind":"setEchoCancellation","enabled":false})", R"({"kind":"setFec","enabled":false})"},
       R"("echoCancellation":false,"fec":false)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string last;
    // Only the answer to the last command is kept; the earlier commands prepare the state, such as
    // holding push-to-talk before the mode changes.
    for (auto cmd : c.commands) last = f.call("audio_command", {R"("s")", cmd});
    EXPECT_NE(last.find(c.expected), std::string::npos) << c.name << ": " << last;
    // One event per command, so the two-step cases must give two. This also guards the back()
    // calls below against an empty list.
    ASSERT_EQ(f.recorder.events.size(), c.commands.size()) << c.name;
    EXPECT_EQ(f.recorder.events.back().first, "audio://state");
    // The event carries the same state text that the command answered, wrapped together with the
    // session id, so the page and the caller see the same thing.
    EXPECT_EQ(f.recorder.events.back().second, R"({"sessionId":"s","state":)" + last + "}") << c.name;
  }
}

TEST(AudioCommands, ArgumentErrorsNameTheArgumentAndTheField) {
  struct Case {
    const char* name;
    std::string_view command;
    std::vector<std::string_view> args;
    std::string expected;
  };
  // The word after "error" is the argument at fault: cmd for audio_command, defaults for
  // audio_set_defaults. In the last case five fields are missing, and hostAudio is reported
  // because it is checked first.
  const Case cases[] = {
      {"no kind", "audio_command", {R"("s")", R"({"muted":true})"}, "error cmd: missing field `kind`"},
      {"unknown kind",
       "audio_command",
       {R"("s")", R"({"kind":"louder"})"},
       "error cmd: unknown variant `louder`, expected one of `setMuted`, `setVolume`, `setMicMode`, `setPtt`, "
       "`setEchoCancellation`, `setFec`, `muteAll`"},
      {"missing field",
       "audio_command",
       {R"("s")", R"({"kind":"setMuted","lane":"host"})"},
       "error cmd: missing field `muted`"},
      {"ill-typed field",
       "audio_command",
       {R"("s")", R"({"kind":"setPtt","held":"yes"})"},
       "error cmd: field `held` must be a boolean"},
      {"bad lane",
       "audio_command",
       {R"("s")", R"({"kind":"setMuted","lane":"speaker","muted":true})"},
       "error cmd: unknown variant `speaker`, expected one of `host`, `mic`"},
      {"bad mode",
       "audio_command",
       {R"("s")", R"({"kind":"setMicMode","mode":"loud"})"},
       "error cmd: unknown variant `loud`, expected one of `off`, `open`, `pushToTalk`"},
      {"not an object",
       "audio_command",
       {R"("s")", "[]"},
       "error cmd: invalid type: expected an object tagged by `kind`"},
      {"defaults without pttKey",
       "audio_set_defaults",
       {R"({"hostAudio":true,"hostVolume":1,"micMode":"off","echoCancellation":true,"fec":true})"},
       "error defaults: missing field `pttKey`"},
      {"defaults checked in table order",
       "audio_set_defaults",
       {R"({"pttKey":"KeyA"})"},
       "error defaults: missing field `hostAudio`"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_EQ(f.call(c.command, c.args), c.expected) << c.name;
    // A rejected call must be silent: an event here would announce a change that did not happen.
    EXPECT_TRUE(f.recorder.events.empty()) << c.name;
  }
}

TEST(AudioCommands, DefaultsApplyToNewRecordsOnly) {
  Fixture f;
  // Creates this record before the defaults change, so the later check can show that existing
  // records keep their values.
  f.call("audio_get_state", {R"("old")"});
  // The answer is the stored form, not an echo: volume 3 comes back clamped to 1.0 and the unknown
  // key "extra" is gone.
  EXPECT_EQ(
      f.call(
          "audio_set_defaults",
          {R"({"hostAudio":false,"hostVolume":3,"micMode":"pushToTalk","echoCancellation":false,"fec":false,"pttKey":"KeyT","extra":1})"}),
      R"({"hostAudio":false,"hostVolume":1.0,"micMode":"pushToTalk","echoCancellation":false,"fec":false,"pttKey":"KeyT"})");
  EXPECT_EQ(
      f.call("audio_get_defaults"),
      R"({"hostAudio":false,"hostVolume":1.0,"micMode":"pushToTalk","echoCancellation":false,"fec":false,"pttKey":"KeyT"})");
  EXPECT_EQ(f.call("audio_get_state", {R"("old")"}), kFreshState);
  // The default hostAudio:false turns into hostMuted:true in a new record, so the meaning is
  // inverted on the way.
  EXPECT_EQ(
      f.call("audio_get_state", {R"("new")"}),
      R"({"hostMuted":true,"hostVolume":1.0,"micMuted":false,"micVolume":1.0,"micMode":"pushToTalk","pttHeld":false,"echoCancellation":false,"fec":false,"sidetone":false,"sound":"playing"})");
}

TEST(AudioCommands, MeterStopWithoutMeterAndDevicesWithoutLayer) {
  Fixture f;
  EXPECT_EQ(f.call("audio_meter_stop"), "null");
  // The Fixture's environment has a null device layer, which must give empty lists and an empty
  // capture name rather than an error.
  EXPECT_EQ(f.call("audio_devices"), R"({"outputs":[],"inputs":[],"systemCapture":""})");
}

// Passing nullopt as the name makes a device whose name cannot be read; out and in decide which of
// the two lists it belongs to.
std::shared_ptr<FakeAudioDevice> device(std::optional<std::string> name, bool out, bool in) {
  FakeAudioDevice::Script s;
  s.name = std::move(name);
  s.output = out;
  s.input = in;
  return std::make_shared<FakeAudioDevice>(s);
}

TEST(AudioDevices, DefaultsAreMarkedByName) {
  struct Case {
    const char* name;
    std::shared_ptr<FakeAudioDevice> out;
    std::shared_ptr<FakeAudioDevice> in;
    std::optional<std::vector<std::shared_ptr<AudioDevice>>> list;
    std::vector<AudioDeviceEntry> outputs;
    std::vector<AudioDeviceEntry> inputs;
  };
  auto speakers = device("Speakers", true, false);
  // A separate device with the same name as speakers. Marking goes by name and not by identity, so
  // both get the default mark.
  auto twin = device("Speakers", true, false);
  auto mic = device("Mic", false, true);
  auto nameless = device(std::nullopt, true, true);
  // In the third case nameless can do both directions and so appears in both lists. It is marked
  // among the outputs, where the default's name is unreadable too, but not among the inputs, where
  // the default is "Mic".
  const Case cases[] = {
      {"two devices with the default's name are both marked",
       speakers,
       mic,
       std::vector<std::shared_ptr<AudioDevice>>{speakers, twin, mic},
       {{"Speakers", true}, {"Speakers", true}},
       {{"Mic", true}}},
      {"no defaults mark nothing",
       nullptr,
       nullptr,
       std::vector<std::shared_ptr<AudioDevice>>{speakers, mic},
       {{"Speakers", false}},
       {{"Mic", false}}},
      {"an unreadable default name marks unreadable names",
       nameless,
       mic,
       std::vector<std::shared_ptr<AudioDevice>>{speakers, nameless},
       {{"Speakers", false}, {"Unknown device", true}},
       {{"Unknown device", false}}},
      {"an unreadable list is empty", speakers, mic, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    FakeAudioDeviceLayer layer;
    layer.output = c.out;
    layer.input = c.in;
    layer.list = c.list;
    const AudioDeviceList list = audio_devices(layer);
    EXPECT_EQ(list.outputs, c.outputs) << c.name;
    EXPECT_EQ(list.inputs, c.inputs) << c.name;
    // The capture name does not depend on the device list: it is filled in even when the list
    // cannot be read.
    EXPECT_EQ(list.system_capture, "fake monitor") << c.name;
  }
}

}  // namespace
}  // namespace tr::audio
