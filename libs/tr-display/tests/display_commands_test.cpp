// The display commands through the dispatcher, on fake displays: argument
// errors are the dispatcher's, answers are the commands' JSON.

#include "tr/display/display_commands.hpp"
#include "tr/display/display_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "fake_displays.hpp"

namespace tr::display {
namespace {

using namespace std::chrono_literals;
using testing::FakeEnumerator;
using testing::FakeKeeper;
using testing::FakeShell;
using testing::FakeVirtualPlatform;
using testing::raw_display;

struct CommandFixture : ::testing::Test {
  // The initialiser dereferences displays, which works because that member is declared, and so
  // made, before platform.
  CommandFixture() : platform(*displays) {
    // Display 1 has 2560x1440 points and 5120x2880 pixels, so its scale is 2, which the stream
    // tests count on. Display 2 starts where it ends, at x 2560, with scale 1.
    displays->active = {raw_display(1, 0, 0, 2560, 1440, 5120, 2880, 60),
                        raw_display(2, 2560, 0, 1920, 1080, 1920, 1080, 60)};
    displays->main_number = 1;
    DisplayCommandEnv env;
    env.state = state;
    env.enumerator = displays;
    // The empty deleter leaves ownership with the fixture: platform is a plain member, which the
    // tests also read directly.
    env.virtual_platform = std::shared_ptr<VirtualDisplayPlatform>(&platform, [](VirtualDisplayPlatform*) {});
    env.keeper = std::make_shared<FakeKeeper>();
    env.shell = shell;
    env.appear_timeout = 300ms;
    env.session_live = [this](std::string_view id) {
      std::lock_guard lock(live_mu);
      // The count is read and then lowered: with 1, the first ask gives true and later ones false.
      // An entry here wins over live.
      if (auto e = ending.find(std::string(id)); e != ending.end()) return e->second-- > 0;
      return live.contains(std::string(id));
    };
    auto owner = std::make_shared<DisplayCommands>(env);
    // One DisplayCommands serves all the names, so the commands work on the same state.
    for (std::string_view name : display_command_names()) dispatcher.set_command_handler(name, owner);
  }

  ipc::InvokeResult call(std::string_view name, std::string_view args) {
    std::promise<ipc::InvokeResult> answer;
    // The callback holds answer by reference; that works because get() below waits for the result
    // before answer goes out of scope.
    dispatcher.invoke({}, name, args, [&](ipc::InvokeResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  std::shared_ptr<FakeEnumerator> displays = std::make_shared<FakeEnumerator>();
  FakeVirtualPlatform platform;
  std::shared_ptr<DisplayState> state = std::make_shared<DisplayState>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::mutex live_mu;
  // display_virtual_add refuses an id found neither here nor in ending, while display_set_stream
  // accepts s1, which is in neither.
  std::set<std::string> live{"s", "a", "b"};
  // Sessions that answer live this many more times, then end.
  std::map<std::string, int> ending;
  ipc::Dispatcher dispatcher{ipc::Services{}};
};

TEST_F(CommandFixture, ArgumentErrorsAreTheDispatchers) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  };
  // A missing key names the command first. A bad value names the argument first and then carries
  // the parser's own text, such as the list of kinds from parse_resolution.
  const Case cases[] = {
      {"display_list", "{}", "command display_list missing required key sessionId"},
      {"display_set_stream",
       R"({"sessionId":"s","displayId":"cg-1","req":{"resolution":{"kind":"big"},"refreshHz":1}})",
       "invalid args `req` for command `display_set_stream`: unknown variant `big`, expected one of `native`, "
       "`points`, `matchWindow`, `fixed`"},
      {"display_set_stream",
       R"({"sessionId":"s","displayId":"cg-1","req":{"resolution":{"kind":"native"},"refreshHz":1,"refreshHz":2}})",
       "invalid args `req` for command `display_set_stream`: duplicate field `refreshHz`"},
      {"display_virtual_add", R"({"sessionId":"s","width":800,"height":600,"refreshHz":"60"})",
       "invalid args `refreshHz` for command `display_virtual_add`: invalid type: string \"60\", expected f64"},
      {"display_virtual_add", R"({"sessionId":"s","width":-1,"height":600,"refreshHz":60})",
       "invalid args `width` for command `display_virtual_add`: invalid value: integer `-1`, expected u32"},
      {"display_open_window", R"({"sessionId":"s","displayId":"cg-1","title":"t","monitor":-1})",
       "invalid args `monitor` for command `display_open_window`: invalid value: integer `-1`, expected u64"},
      {"display_open_window", R"({"sessionId":"s","displayId":"cg-1"})",
       "command display_open_window missing required key title"},
  };
  for (const Case& c : cases) {
    const auto r = call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name << " " << c.args;
    // On failure json holds the bare error text, not JSON.
    EXPECT_EQ(r.json, c.text) << c.name << " " << c.args;
  }
  EXPECT_TRUE(state->sessions.empty()) << "nothing is recorded on an argument error";
  // The display_virtual_add cases must fail before the platform is asked for a monitor.
  EXPECT_TRUE(platform.requests.empty());
}

TEST_F(CommandFixture, StreamChoiceIsRecordedPerSession) {
  // 7680x4320 has the display's 16:9 shape but more pixels than its 5120x2880, so the fit stops at
  // the display's size; the scale is 5120 / 2560 = 2.0.
  auto r = call(
      "display_set_stream",
      R"({"sessionId":"s1","displayId":"cg-1","req":{"resolution":{"kind":"fixed","width":7680,"height":4320},"refreshHz":60}})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"width":5120,"height":2880,"refreshHz":60.0,"scale":2.0,"limitedBy":"display"})");
  // The array form gives the fields by position, resolution and then refreshHz. It replaces the
  // first choice for cg-1, so one stream stays recorded.
  r = call("display_set_stream", R"({"sessionId":"s1","displayId":"cg-1","req":[{"kind":"points"},30]})");
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(state->sessions.size(), 1u);
  const SessionDisplayPrefs& prefs = state->sessions["s1"];
  ASSERT_EQ(prefs.streams.size(), 1u);
  EXPECT_EQ(prefs.streams.at("cg-1").request, (StreamRequest{PointsResolution{}, 30}));
  // The points kind takes its size from the bounds, 2560 wide, not from the 5120 pixels.
  EXPECT_EQ(prefs.streams.at("cg-1").fit.width, 2560u);

  r = call("display_set_stream", R"({"sessionId":"s1","displayId":"cg-9","req":[{"kind":"native"},0]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "Display cg-9 is not attached.");
  EXPECT_EQ(state->sessions["s1"].streams.size(), 1u);
}

TEST_F(CommandFixture, FollowAndSelectAll) {
  struct Step {
    const char* name;
    const char* args;
    bool follow, all;
  };
  // The steps build on each other in one session: following also selects all displays, and
  // switching it off again keeps that selection, so the last row differs from the first.
  const Step steps[] = {
      {"display_set_follow", R"({"sessionId":"s","on":false})", false, false},
      {"display_set_follow", R"({"sessionId":"s","on":true})", true, true},
      {"display_set_follow", R"({"sessionId":"s","on":false})", false, true},
  };
  for (const Step& s : steps) {
    const auto r = call(s.name, s.args);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    EXPECT_EQ(state->sessions["s"].follow, s.follow) << s.args;
    EXPECT_EQ(state->sessions["s"].all_displays, s.all) << s.args;
  }
  // A fresh session shows the other direction: selecting all displays does not start following.
  ASSERT_TRUE(call("display_select_all", R"({"sessionId":"t"})").ok);
  EXPECT_TRUE(state->sessions["t"].all_displays);
  EXPECT_FALSE(state->sessions["t"].follow);
}

TEST_F(CommandFixture, VirtualDisplayIsListedAsVirtualWithItsEnumeratedScale) {
  // A refresh rate of 0 is accepted; clamp_virtual_request puts the default in its place.
  auto added = call("display_virtual_add", R"({"sessionId":"s","width":1600,"height":900,"refreshHz":0})");
  ASSERT_TRUE(added.ok) << added.json;
  auto info = base::parse_json(added.json);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "Virtual 1600x900");
  // The answer to the add carries the 1.0 that find_display_as_virtual sets, while the list below
  // gives 2.0 for the same display.
  EXPECT_EQ((*info)["scale"], 1.0);
  EXPECT_EQ((*info)["isVirtual"], true);
  const std::string id = (*info)["id"].get<std::string>();

  auto list = base::parse_json(call("display_list", R"({"sessionId":"s"})").json);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  const base::Json& v = (*list)[2];
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["name"], "Virtual 1600x900");
  EXPECT_EQ(v["isVirtual"], true);
  EXPECT_EQ(v["scale"], 2.0) << "the list keeps the enumerated scale";
  EXPECT_EQ((*list)[0]["name"], "Display 5120x2880 (main)");

  // An id that matches nothing is also answered with null, and the virtual display stays.
  EXPECT_EQ(call("display_virtual_remove", R"({"sessionId":"s","displayId":"cg-77"})").json, "null");
  EXPECT_EQ(state->virtual_displays.size(), 1u);
  EXPECT_EQ(call("display_virtual_remove", R"({"sessionId":"s","displayId":")" + id + R"("})").json, "null");
  EXPECT_TRUE(state->virtual_displays.empty());
  EXPECT_EQ(base::parse_json(call("display_list", R"({"sessionId":"s"})").json)->size(), 2u);
}

// A virtual display lives as long as the session it was made for: the
// session's end removes its own and no other session's; one removed before
// is not removed twice.
TEST_F(CommandFixture, ASessionsVirtualDisplaysGoWhenItEnds) {
  auto add = [&](const std::string& session) {
    auto added =
        call("display_virtual_add", R"({"sessionId":")" + session + R"(","width":1280,"height":720,"refreshHz":60})");
    EXPECT_TRUE(added.ok) << added.json;
    return (*base::parse_json(added.json))["id"].get<std::string>();
  };
  const std::string first = add("a");
  const std::string second = add("b");
  ASSERT_EQ(state->virtual_displays.size(), 2u);

  end_display_session(*state, "a");
  ASSERT_EQ(state->virtual_displays.size(), 1u);
  EXPECT_EQ(display_id(state->virtual_displays[0].cg_id()), second);
  ASSERT_EQ(platform.removed.size(), 1u);
  EXPECT_EQ(display_id(platform.removed[0]), first);

  end_display_session(*state, "a");
  EXPECT_EQ(platform.removed.size(), 1u) << "a session that ended again removes nothing more";
  // Here the command removes the display before its session ends, so the end finds nothing left
  // and the total stays at two: one for a, one for b.
  EXPECT_EQ(call("display_virtual_remove", R"({"sessionId":"b","displayId":")" + second + R"("})").json, "null");
  end_display_session(*state, "b");
  EXPECT_TRUE(state->virtual_displays.empty());
  EXPECT_EQ(platform.removed.size(), 2u);
}

// A virtual display is made for a live session only: one for an id that
// names none, or for a session that ended while its display came up, would
// stay until the program exits.
TEST_F(CommandFixture, AVirtualDisplayForNoLiveSessionIsRefusedAndNothingStays) {
  // The made column counts the monitors asked of the platform. The first two ids are refused
  // before that. The third session is live at the first check, so a monitor is made, and no longer
  // live at the second, so it is taken away.
  const struct {
    const char* what;
    const char* session;
    int live_answers;  // before the session ends; -1: never a session
    std::size_t made;
  } cases[] = {
      {"an invented id", "not-a-session", -1, 0},
      {"the empty id", "", -1, 0},
      {"a session that ends while its display comes up", "short", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One fixture serves all the cases, so the platform's records are cleared to make the counts
    // below apply to one case.
    platform.requests.clear();
    platform.removed.clear();
    // Without an entry in ending the lookup falls to live, which has neither of the first two ids.
    if (c.live_answers >= 0) ending[c.session] = c.live_answers;
    auto r = call("display_virtual_add",
                  std::string(R"({"sessionId":")") + c.session + R"(","width":1280,"height":720,"refreshHz":60})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, "No session by that ID is open on this computer.");
    EXPECT_EQ(platform.requests.size(), c.made);
    EXPECT_EQ(platform.removed.size(), c.made) << "what was made is taken away again";
    EXPECT_TRUE(state->virtual_displays.empty());
    // made_for must be empty too, so a refused add leaves no record in the state.
    EXPECT_TRUE(state->made_for.empty());
    EXPECT_EQ(base::parse_json(call("display_list", R"({"sessionId":"s"})").json)->size(), 2u);
  }
}

TEST_F(CommandFixture, SupportAndWindows) {
  EXPECT_EQ(call("display_virtual_support", R"({"sessionId":"s"})").json, R"({"supported":true,"reason":null})");
  // A null monitor is taken as none given. The second call leaves the key out altogether, and both
  // get past the argument checks.
  auto r = call("display_open_window", R"({"sessionId":"s1","displayId":"cg-2","title":"Two","monitor":null})");
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(shell->built.size(), 1u);
  EXPECT_EQ(shell->built[0].label, "viewer-s1-cg-2");
  // The space in the session id is not a token character, so valid_window_id refuses it before the
  // shell is asked.
  r = call("display_open_window", R"({"sessionId":"s 1","displayId":"cg-2","title":"Two"})");
  EXPECT_EQ(r.json, "Invalid session or display id.");
}

}  // namespace
}  // namespace tr::display
