// The collaboration commands as the page calls them: through the dispatcher,
// with the command table's argument checks.

#include "tr/collab_host/collab_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "fake_window_shell.hpp"
#include "recording_emitter.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::collab_host {
namespace {

// Sends commands through a real dispatcher, with a recording emitter and a fake window shell
// behind them, so the tests see the same argument checks and answers as a page. The constructor
// body runs after the member initialisers below, so env and shell are ready when the commands
// object takes them.
struct CommandsTest : ::testing::Test {
  CommandsTest() {
    ipc::Services services;
    services.video = std::make_shared<ipc::VideoState>();
    dispatcher = std::make_unique<ipc::Dispatcher>(std::move(services));
    dispatcher->set_owner(ipc::Owner::Collab, std::make_shared<CollabCommands>(env, shell));
  }
  // Turns the callback into a plain return value by waiting for it. The window argument becomes
  // the context's label, which is how a link learns the window it belongs to.
  ipc::InvokeResult call(std::string_view name, const std::string& args, std::string window = "main") {
    ipc::CallContext context;
    context.window_label = std::move(window);
    // collab_open answers from the waiting pool, the others at once.
    auto answer = std::make_shared<std::promise<ipc::InvokeResult>>();
    // The callback shares ownership of the promise, so an answer that arrives after the wait has
    // timed out still has a valid promise to set.
    auto out = answer->get_future();
    dispatcher->invoke(context, name, args, [answer](ipc::InvokeResult r) { answer->set_value(std::move(r)); });
    if (out.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return out.get();
  }
  // Both kinds of answer use the same two fields: the flag tells them apart, and the text is JSON
  // on success but a bare message on failure.
  static ipc::InvokeResult ok(std::string json) { return {true, std::move(json)}; }
  static ipc::InvokeResult err(std::string text) { return {false, std::move(text)}; }

  // The sessions the engine holds, as the program's wiring asks it.
  static CollabEnv live_env(std::shared_ptr<test::RecordingEmitter> emitter) {
    CollabEnv env = test::quiet_env(std::move(emitter));
    // Exactly these ids count as live. "a b" is there because its window key loses the blank, and
    // "x" serves the cases that need a live session without windows.
    env.session_live = [](std::string_view id) { return id == "s" || id == "a b" || id == "x"; };
    env.device_name = [] { return std::string("Studio host"); };
    return env;
  }

  // The order matters: members are initialised as declared, and env is built from the emitter.
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  CollabEnv env = live_env(emitter);
  std::shared_ptr<test::FakeWindowShell> shell = std::make_shared<test::FakeWindowShell>();
  std::unique_ptr<ipc::Dispatcher> dispatcher;
};

// The rows run in order against one state and build on each other. The first two create handles 1
// and 2, which the sends use; closing 1 then makes the later send to it fail, while closing it a
// second time still answers null.
TEST_F(CommandsTest, LinkCommands) {
  // One byte over the limit, the smallest size that is refused.
  const std::string big(kMaxHandedInMessage + 1, 'x');
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    ipc::InvokeResult answer;
  } cases[] = {
      {"first handle", "collab_open", R"({"sessionId":"s","actor":0,"name":"A","color":"#fff"})", ok("1")},
      {"second handle", "collab_open", R"({"sessionId":"s","actor":9007199254740991,"name":"","color":""})", ok("2")},
      {"reserved actor", "collab_open", R"({"sessionId":"s","actor":1,"name":"A","color":"#fff"})",
       err("actor id reserved or out of range")},
      {"colour must be text", "collab_open", R"({"sessionId":"s","actor":2,"name":"A","color":5})",
       err("invalid args `color` for command `collab_open`: invalid type: integer `5`, expected a string")},
      {"actor must be a number", "collab_open", R"({"sessionId":"s","actor":"2","name":"A","color":"c"})",
       err("invalid args `actor` for command `collab_open`: invalid type: string \"2\", expected u64")},
      {"send", "collab_send", R"({"link":1,"msg":"{}"})", ok("null")},
      {"send unreliable", "collab_send_unreliable", R"({"link":2,"msg":"{}"})", ok("null")},
      {"too large before unknown", "collab_send", R"({"link":77,"msg":")" + big + "\"}", err("message too large")},
      {"unknown link", "collab_send_unreliable", R"({"link":77,"msg":"x"})", err("unknown link")},
      {"close", "collab_close", R"({"link":1})", ok("null")},
      {"close again", "collab_close", R"({"link":1})", ok("null")},
      {"send after close", "collab_send", R"({"link":1,"msg":"x"})", err("unknown link")},
      {"missing link", "collab_close", R"({})", err("command collab_close missing required key link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
}

// Attaching without a live link is not an error but answers false. The rows with a bad peer id
// fail although there is no live session either, which shows that the actor is checked first.
TEST_F(CommandsTest, AttachPresence) {
  struct Case {
    const char* name;
    std::string args;
    ipc::InvokeResult answer;
  } cases[] = {
      {"no live session", R"({"sessionId":"s"})", ok("false")},
      {"null peer", R"({"sessionId":"s","peerActor":null})", ok("false")},
      {"reserved peer first", R"({"sessionId":"s","peerActor":1})", err("actor id reserved or out of range")},
      {"peer out of range", R"({"sessionId":"s","peerActor":9007199254740992})",
       err("actor id reserved or out of range")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("collab_attach_presence", c.args), c.answer);
  }
  // attach_relay_link returns before it creates a session when no live link is found.
  EXPECT_TRUE(env.state->sessions.empty());
}

// Each command that deals with invites must refuse an id without an open session, and must not
// create one just by being asked. Many different ids are used so that anything kept per id would
// show in the map.
TEST_F(CommandsTest, InvitesForIdsThatNameNoSessionAreRefused) {
  for (int i = 0; i < 100; ++i) {
    // The object is left open on purpose; each call below adds its own fields and the closing
    // brace.
    const std::string id = R"({"sessionId":"made-up-)" + std::to_string(i) + "\"";
    EXPECT_EQ(call("collab_invite_create", id + R"(,"mode":"view","ttlMs":60000})"), err(kNoCollabSessionText));
    EXPECT_EQ(call("collab_invite_verify", id + R"(,"token":"a.b"})"), err(kNoCollabSessionText));
    EXPECT_EQ(call("collab_invite_revoke", id + R"(,"token":"a.b"})"), err(kNoCollabSessionText));
  }
  EXPECT_TRUE(env.state->sessions.empty()) << "nothing is kept for an invented id";
}

// Refusal has to come before any effect: no session, registry entry, window or event may remain.
// The live id opened at the end still gets handle 1, so the refused attempts used up no handles.
TEST_F(CommandsTest, OpeningForIdsThatNameNoLiveSessionIsRefused) {
  // Most of these are near misses of a live id, differing by case, blanks or a trailing null byte.
  // "ab" has the same window key as the live "a b" but is a different session id, so it must be
  // refused too.
  const std::string ids[] = {
      "", "made-up", "S", "s ", " s", "ab", "a  b", "room1", std::string("s\0", 2), std::string(4096, 's')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.substr(0, 16));
    // Serialising the id escapes the null byte, so the odd ids reach the command intact instead of
    // failing as bad JSON.
    const std::string session = R"({"sessionId":)" + base::dump_json(base::Json(id));
    EXPECT_EQ(call("collab_open", session + R"(,"actor":5,"name":"A","color":"#fff"})"), err(kNoLiveSessionText));
    EXPECT_EQ(call("collab_host_surfaces", session + R"(,"bubble":true})"), err(kNoLiveSessionText));
  }
  EXPECT_TRUE(env.state->sessions.empty()) << "nothing is kept for an invented id";
  EXPECT_TRUE(env.state->registry.empty());
  EXPECT_TRUE(shell->window_labels().empty());
  EXPECT_TRUE(emitter->events().empty());

  // Without a way to ask, no session counts as live.
  const CollabEnv unwired = test::quiet_env(emitter);
  // This call bypasses the dispatcher, so the arguments are given by position in the order
  // sessionId, actor, name, color.
  const std::vector<base::Json> open_s = {base::Json("s"), base::Json(5), base::Json("A"), base::Json("#fff")};
  auto refused = run_collab_command(unwired, shell.get(), "collab_open", open_s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNoLiveSessionText);
  EXPECT_TRUE(unwired.state->sessions.empty());

  // The live one opens, and its invites are there.
  EXPECT_EQ(call("collab_open", R"({"sessionId":"s","actor":5,"name":"A","color":"#fff"})"), ok("1"));
  EXPECT_EQ(call("collab_host_surfaces", R"({"sessionId":"s","bubble":false})"), ok("null"));
  // Without the bubble flag the overlay is the only window.
  EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"collab-ov-s"});
  EXPECT_EQ(env.state->sessions.size(), 1u);
  EXPECT_TRUE(call("collab_invite_create", R"({"sessionId":"s","mode":"view","ttlMs":60000})").ok);
}

// Follows one invite from creation through verification to revocation. The session has to be
// opened first, because its invite key is made along with it.
TEST_F(CommandsTest, Invites) {
  auto opened = call("collab_open", R"({"sessionId":"s","actor":5,"name":"A","color":"#fff"})");
  ASSERT_TRUE(opened.ok) << opened.json;
  // The mode is compared exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(call("collab_invite_create", R"({"sessionId":"s","mode":"View","ttlMs":1000})"),
            err("mode must be view|collaborate"));
  auto made = call("collab_invite_create", R"({"sessionId":"s","mode":"collaborate","ttlMs":60000})");
  ASSERT_TRUE(made.ok) << made.json;
  // The answer is a JSON string, so it is parsed to remove the quotes before the token is placed
  // in other arguments.
  const std::string token = base::parse_json(made.json)->get<std::string>();
  const std::string args = R"({"sessionId":"s","token":")" + token + "\"}";
  auto claims = call("collab_invite_verify", args);
  ASSERT_TRUE(claims.ok) << claims.json;
  // Just the start is compared, since the value after "e" is not fixed by the test.
  EXPECT_TRUE(claims.json.starts_with(R"({"s":"s","m":"collaborate","e":)")) << claims.json;
  // No session named "other" is open, so the answer concerns the session and not the token.
  EXPECT_EQ(call("collab_invite_verify", R"({"sessionId":"other","token":")" + token + "\"}"),
            err(kNoCollabSessionText));
  EXPECT_EQ(call("collab_invite_revoke", args), ok("null"));
  // The same token passed above, so the revocation alone accounts for the refusal.
  EXPECT_EQ(call("collab_invite_verify", args), err("invite was revoked"));
  EXPECT_EQ(call("collab_invite_revoke", R"({"sessionId":"s","token":"nodot"})"), err("malformed invite"));
  // A negative number is turned down by the argument check, whose message names the field and the
  // command.
  EXPECT_EQ(call("collab_invite_create", R"({"sessionId":"s","mode":"view","ttlMs":-1})"),
            err("invalid args `ttlMs` for command `collab_invite_create`: invalid value: integer `-1`, expected u64"));
}

// Covers opening both windows, closing them, and the two ways of having no monitor.
TEST_F(CommandsTest, HostSurfaces) {
  EXPECT_EQ(call("collab_host_surfaces", R"({"sessionId":"a b","bubble":true})"), ok("null"));
  // The blank is dropped from the key, and the overlay comes before the bubble because it is
  // created first.
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"collab-ov-ab", "collab-bubble-ab"}));
  // Both pages speak under the name the other computer knows, without asking for it.
  for (const auto& w : shell->windows) EXPECT_TRUE(w.url.ends_with("&n=Studio%20host")) << w.url;
  // Closing by "ab" reaches the windows of "a b" because both reduce to the same key. It also
  // shows that closing does not require a live id, as "ab" is not one.
  EXPECT_EQ(call("collab_host_surfaces_close", R"({"sessionId":"ab"})"), ok("null"));
  EXPECT_TRUE(shell->window_labels().empty());
  // The next call uses "x", which has no overlay yet; with an existing one the monitor would not
  // be asked for and no error would appear.
  shell->monitor.reset();
  EXPECT_EQ(call("collab_host_surfaces", R"({"sessionId":"x","bubble":false})"), err("no monitor"));

  // Without a desktop shell (no display) there is no monitor either.
  ipc::Dispatcher headless{ipc::Services{}};
  headless.set_owner(ipc::Owner::Collab, std::make_shared<CollabCommands>(env, nullptr));
  // Filled through a reference and read right after invoke without waiting, which works because
  // this command answers before invoke returns.
  ipc::InvokeResult out;
  headless.invoke({}, "collab_host_surfaces", R"({"sessionId":"x","bubble":true})",
                  [&](ipc::InvokeResult r) { out = std::move(r); });
  EXPECT_EQ(out, err("no monitor"));
}

// The label given when opening is stored with the link, so closing that window's links removes
// handle 1 and a later send finds nothing.
TEST_F(CommandsTest, LinksRememberTheirWindow) {
  ASSERT_EQ(call("collab_open", R"({"sessionId":"s","actor":2,"name":"A","color":"c"})", "collab-ov-s"), ok("1"));
  close_window_links(env, "collab-ov-s");
  EXPECT_EQ(call("collab_send", R"({"link":1,"msg":"x"})"), err("unknown link"));
}

}  // namespace
}  // namespace tr::collab_host
