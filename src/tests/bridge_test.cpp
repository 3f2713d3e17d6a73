/*
 * Drives a live Bridge over loopback HTTP and WebSocket connections and checks what a peer sees:
 * status codes, headers, bodies, close codes and the counts of waiting messages. Every test gets a
 * fresh server from the BridgeTest fixture, with FakeCommands as its handler, so an empty call
 * record proves that a refusal came before any command ran. Tests that need tighter limits start a
 * second BridgeThread and take port and key from that one. Raw sockets stand in for the helper
 * clients where pacing or the life of a connection matters.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge_fixture_util.hpp"
#include "loopback_client_util.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/json.hpp"

namespace tr::app {
const AssetTableData& test_assets();

namespace {

using testing::BridgeThread;
using testing::Headers;
using testing::http_request;
using testing::WsClient;

// Records the calls and answers them: "echo" at once with the call, "later"
// from another thread, "fail" with an error, "channel" by sending three
// messages on the channel named in the arguments.
class FakeCommands {
 public:
  // The returned lambda holds this object's address, so the object must outlive every server that
  // was given the handler.
  InvokeHandler handler() {
    return [this](const InvokeCall& call, Reply reply) {
      {
        // The handler runs on the server's side while the test thread reads the record, hence the
        // lock. Its scope ends before any reply is made. An entry reads like "collab-ov-1
        // collab_open {}".
        std::lock_guard lock(mutex_);
        calls_.push_back(call.window_label + " " + call.command + " " + call.args_json);
      }
      if (call.command == "echo") {
        base::Json v = base::Json::object();
        v["window"] = call.window_label;
        // The parse result is used unchecked, so args_json has to be valid JSON here; a call sent
        // without args arrives as {}.
        v["args"] = *base::parse_json(call.args_json);
        reply(InvokeOutcome{true, base::dump_json(v)});
      } else if (call.command == "later") {
        // The handler returns some 50 ms before the answer exists, so the bridge has to keep the
        // request open meanwhile. The thread holds its own copy of the reply and touches nothing
        // of this object, which lets it run detached.
        std::thread([reply] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          reply(InvokeOutcome{true, "42"});
          reply(InvokeOutcome{true, "43"});  // only the first answer counts
        }).detach();
      } else if (call.command == "channel") {
        auto args = *base::parse_json(call.args_json);
        auto ch = call.open_channel(static_cast<std::uint32_t>(args["channel"].get<int>()));
        std::string sent = "ok";
        for (int i = 0; i < 3; ++i) {
          // For i = 2 the message is 02 00 FF 7B. The zero byte would end a C string and FF never
          // occurs in UTF-8, so a path that treats messages as text would show.
          std::vector<std::uint8_t> msg{static_cast<std::uint8_t>(i), 0x00, 0xFF, 0x7B};
          if (!ch->send(msg)) sent = "failed";
        }
        // One refused send is enough to turn the answer into "failed", and the reply is made after
        // all three sends.
        reply(InvokeOutcome{true, "\"" + sent + "\""});
      } else {
        // collab_open ends up here too, and its HTTP status is still 200: a command's failure
        // travels in the body, not in the status.
        reply(InvokeOutcome{false, "command " + call.command + " not found"});
      }
    };
  }
  // Returns a copy made under the lock, so a caller can compare it while further calls come in.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : server_(options(), commands_.handler()) {}
  static BridgeOptions options() {
    BridgeOptions o;
    o.assets = &test_assets();
    o.rdv_origin = "https://rdv.example.com";
    // Two tests depend on this number: the silent socket waits up to 5000 ms for its close, so the
    // timeout must be shorter than that, and the message cap test allows 1000 ms for a close that
    // must not come from this timeout.
    o.hello_timeout_ms = 2000;
    return o;
  }
  std::uint16_t port() const { return server_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  // The run key opens windows such as main and viewer-s1-0. Collaboration windows have a key of
  // their own, which key_for_window gives.
  const std::string& key() { return server_.bridge().run_key(); }

  // Without key_override the run key is sent; an override holding an empty string sends an empty
  // header, which is not the same as sending none. Entries in extra are appended, so a name
  // already in the list goes out twice instead of being replaced.
  testing::HttpResponse invoke(const std::string& body, const std::string& label = "main",
                               std::optional<std::string> key_override = std::nullopt, Headers extra = {}) {
    Headers h{{"Content-Type", "application/json"}, {"X-TR-Window", label}, {"Origin", origin()}};
    h.emplace_back("X-TR-Key", key_override ? *key_override : key());
    for (auto& e : extra) h.push_back(e);
    return http_request(port(), "POST", "/invoke", h, body);
  }

  std::unique_ptr<WsClient> ready_socket(const std::string& label) { return ready_socket(server_, label); }
  // Opens a socket and completes its hello with the key that belongs to the label. Having read the
  // ready frame, the caller knows the window is registered, so an emit right afterwards reaches
  // it. The label is pasted into the JSON as it stands and must need no escaping. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  static std::unique_ptr<WsClient> ready_socket(BridgeThread& server, const std::string& label) {
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    auto ws = std::make_unique<WsClient>(server.port(), "/bridge", Headers{{"Origin", own}});
    EXPECT_EQ(ws->status(), 101);
    EXPECT_TRUE(ws->send_text(R"({"key":)" + base::dump_json(base::Json(server.bridge().key_for_window(label))) +
                              R"(,"window":")" + label + "\"}"));
    auto f = ws->read();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, R"({"ready":true})");
    return ws;
  }

  // Must stay declared before server_: members are built in this order and destroyed in reverse,
  // so the recorder exists when the server takes its handler and goes only after the server's
  // thread has been joined.
  FakeCommands commands_;
  BridgeThread server_;
};

TEST_F(BridgeTest, ServesPagesWithTheirPolicyAndOtherFilesWithout) {
  auto page = http_request(port(), "GET", "/index.html?window=main");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("window.theme"), std::string::npos);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  auto csp = page.header("Content-Security-Policy");
  ASSERT_TRUE(csp);
  EXPECT_NE(csp->find("connect-src ipc: " + origin() + " ws://" + host() + " https://rdv.example.com;"),
            std::string::npos)
      << *csp;
  AssetTable table(test_assets());
  // The hashes are taken from the asset table instead of being written out, so editing the page
  // does not break this check.
  for (auto h : table.hash_sources("/index.html")) EXPECT_NE(csp->find(std::string(h)), std::string::npos) << h;

  auto script = http_request(port(), "GET", "/assets/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(script.header("Content-Security-Policy"));
  EXPECT_EQ(script.header("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(http_request(port(), "GET", "/missing.js").status, 404);
  // The root path is not mapped to index.html; a page has to be asked for by name.
  EXPECT_EQ(http_request(port(), "GET", "/").status, 404);
  EXPECT_EQ(http_request(port(), "POST", "/index.html", {{"Content-Type", "text/plain"}}, "x").status, 405);
}

TEST_F(BridgeTest, RefusesForeignHostsAndOrigins) {
  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string authority = {};  // a target in absolute form naming this, else the path alone
  };
  const std::string p = std::to_string(port());
  const Case cases[] = {
      {"own host", {}, 200},
      {"own origin", {{"Origin", origin()}}, 200},
      {"name instead of address", {{"Host", "localhost:" + p}}, 403},
      {"rebinding name", {{"Host", "evil.example:" + p}}, 403},
      {"no port", {{"Host", "127.0.0.1"}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"two hosts, a foreign one first", {{"Host", "evil.example:" + p}, {"Host", host()}}, 403},
      {"own host twice", {{"Host", host()}, {"Host", host()}}, 403},
      {"absolute target naming this server", {}, 200, host()},
      {"absolute target naming another host", {}, 403, "evil.example:" + p},
      {"absolute target naming another port", {}, 403, "127.0.0.1:1"},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"two origins, a foreign one first", {{"Origin", "http://evil.example"}, {"Origin", origin()}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"https origin", {{"Origin", "https://" + host()}}, 403},
      {"origin with path", {{"Origin", origin() + "/"}}, 403},
  };
  for (const auto& c : cases) {
    auto target = [&](const std::string& path) { return c.authority.empty() ? path : "http://" + c.authority + path; };
    EXPECT_EQ(http_request(port(), "GET", target("/index.html"), c.headers).status, c.status) << c.name << " page";
    // The refused headers are tried on the other two routes as well. The call carries the right
    // key, label and content type, so its 403 can come only from the host or origin check.
    if (c.status == 403) {
      Headers h = c.headers;
      h.emplace_back("X-TR-Key", key());
      h.emplace_back("X-TR-Window", "main");
      h.emplace_back("Content-Type", "application/json");
      EXPECT_EQ(http_request(port(), "POST", target("/invoke"), h, R"({"cmd":"echo"})").status, 403)
          << c.name << " invoke";
      WsClient ws(port(), target("/bridge"), c.headers);
      // The refusal has to come as the answer to the handshake, before the connection becomes a
      // WebSocket.
      EXPECT_EQ(ws.status(), 403) << c.name << " socket";
    }
  }
  EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(BridgeTest, RefusesWrongOrMissingKeysAndMalformedCalls) {
  struct Case {
    const char* name;
    std::string body;
    std::string label;
    // Here nullopt makes invoke send the right run key, so the rows that expect 400 are judged on
    // body or label alone.
    std::optional<std::string> key;
    Headers extra;
    int status;
  };
  const std::string wrong_key(20, 'x');
  // A key problem gives 401 and a malformed call 400. The run key is itself a wrong key for
  // collab-ov-1. A member named twice is refused outright, so no reader has to choose between
  // "echo" and "x".
  const Case cases[] = {
      {"wrong key", R"({"cmd":"echo"})", "main", wrong_key, {}, 401},
      {"empty key", R"({"cmd":"echo"})", "main", std::string(), {}, 401},
      {"key of another run", R"({"cmd":"echo"})", "main", std::string("0123456789abcdefghij"), {}, 401},
      {"run key for a window with its own key", R"({"cmd":"collab_open"})", "collab-ov-1", std::nullopt, {}, 401},
      {"not JSON", "{cmd", "main", std::nullopt, {}, 400},
      {"not an object", "[1]", "main", std::nullopt, {}, 400},
      {"no command", R"({"args":{}})", "main", std::nullopt, {}, 400},
      {"command not a string", R"({"cmd":7})", "main", std::nullopt, {}, 400},
      {"empty command", R"({"cmd":""})", "main", std::nullopt, {}, 400},
      {"arguments not an object", R"({"cmd":"echo","args":[1]})", "main", std::nullopt, {}, 400},
      {"duplicate key", R"({"cmd":"echo","cmd":"x"})", "main", std::nullopt, {}, 400},
      {"empty label", R"({"cmd":"echo"})", "", std::nullopt, {}, 400},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.body, c.label, c.key, c.extra);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // No key header at all, and a body that is not JSON by type.
  auto no_key = http_request(port(), "POST", "/invoke", {{"Content-Type", "application/json"}, {"X-TR-Window", "main"}},
                             R"({"cmd":"echo"})");
  EXPECT_EQ(no_key.status, 401);
  // Browsers let a page post text/plain to another origin without asking first, while
  // application/json needs a preflight. Insisting on the JSON type therefore matters even when the
  // key is right.
  auto text =
      http_request(port(), "POST", "/invoke",
                   {{"Content-Type", "text/plain"}, {"X-TR-Window", "main"}, {"X-TR-Key", key()}}, R"({"cmd":"echo"})");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(http_request(port(), "GET", "/invoke").status, 405);
  EXPECT_TRUE(commands_.calls().empty()) << "no refused call reaches a command";
}

// A page left open while the program restarted holds the old run's key:
// its calls are refused in a form it can recognise, with words to show.
TEST_F(BridgeTest, AKeyOfAnotherRunIsRefusedAsARestart) {
  struct Case {
    const char* name;
    std::string label;
    // Unlike in the test above, nullopt leaves the header out altogether.
    std::optional<std::string> key;  // nullopt: no key header
    std::string kind;
    std::string_view message;
  };
  // The status is 401 in every row, so only the kind in the body tells them apart: any key that is
  // present but wrong counts as one from before a restart, while an empty header is treated like
  // none.
  const Case cases[] = {
      {"the main window's key of the run before", "main", std::string("0123456789abcdefghij"), "restarted",
       kRestartedText},
      {"a viewer window's", "viewer-s1-0", std::string(20, 'x'), "restarted", kRestartedText},
      {"a collaboration window's", "collab-ov-1", std::string(20, 'y'), "restarted", kRestartedText},
      {"an empty key", "main", std::string(), "missing-key", kMissingKeyText},
      {"no key", "main", std::nullopt, "missing-key", kMissingKeyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h{{"Content-Type", "application/json"}, {"X-TR-Window", c.label}, {"Origin", origin()}};
    if (c.key) h.emplace_back("X-TR-Key", *c.key);
    auto r = http_request(port(), "POST", "/invoke", h, R"({"cmd":"echo"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    auto body = base::parse_json(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    EXPECT_EQ((*body)["error"], c.kind);
    EXPECT_EQ((*body)["message"], std::string(c.message));
  }
  EXPECT_NE(kRestartedText.find("Open this address in a browser on this computer:"), std::string_view::npos)
      << "names the line a headless run prints its address after";
  // The page's event socket hears the same.
  WsClient ws(port(), "/bridge", {{"Origin", origin()}});
  // The handshake succeeds because the key travels in the first message; a refusal for the key can
  // then only be a close frame.
  ASSERT_EQ(ws.status(), 101);
  ASSERT_TRUE(ws.send_text(R"({"key":"0123456789abcdefghij","window":"main"})"));
  auto f = ws.read();
  EXPECT_EQ(f.close_code(), 4401);
  // A close frame's payload starts with the two bytes of the code, and the reason text follows.
  EXPECT_EQ(f.payload.substr(2), "restarted");
  EXPECT_TRUE(commands_.calls().empty());
}

TEST_F(BridgeTest, PassesCallsToTheHandlerAndAnswersOnce) {
  auto r = invoke(R"({"cmd":"echo","args":{"a":[1,"x"]}})", "viewer-s1-0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"value":{"window":"viewer-s1-0","args":{"a":[1,"x"]}}})");
  EXPECT_EQ(invoke(R"({"cmd":"echo"})").body, R"({"ok":true,"value":{"window":"main","args":{}}})")
      << "args default to {}";
  // The handler answers 42 and then 43 for this one request; the second answer must neither
  // replace the first nor turn up in a later response.
  EXPECT_EQ(invoke(R"({"cmd":"later","args":{}})").body, R"({"ok":true,"value":42})");
  EXPECT_EQ(invoke(R"({"cmd":"nope","args":{}})").body, R"({"ok":false,"error":"command nope not found"})");

  // The handler is swapped on the loop thread, where the bridge lives, and run_on_loop returns
  // only once that is done, so the next call is certain to meet the new one.
  server_.run_on_loop([&] {
    server_.bridge().set_handler([](const InvokeCall& call, Reply reply) {
      reply({true, "\"" + call.command + "\""});
    });
  });
  EXPECT_EQ(invoke(R"({"cmd":"echo"})").body, R"({"ok":true,"value":"echo"})") << "the handler set later";
}

TEST_F(BridgeTest, ChecksTheCapabilityTableBeforeTheHandler) {
  const std::string collab_key = server_.bridge().key_for_window("collab-ov-1");
  EXPECT_NE(collab_key, key());
  auto refused =
      invoke(R"({"cmd":"host_consent_answer","args":{"id":"1","answer":"accept"}})", "collab-ov-1", collab_key);
  // The key was right, so this is no 401 or 403: a command that the table forbids is answered with
  // 200 and ok false, in the same form as a command's own error.
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"ok":false,"error":"`host_consent_answer` is not allowed in window `collab-ov-1`"})");
  auto shell = invoke(R"({"cmd":"plugin:window|start_dragging"})", "main");
  EXPECT_EQ(shell.body, R"({"ok":false,"error":"`plugin:window|start_dragging` is not allowed in window `main`"})");
  EXPECT_TRUE(commands_.calls().empty());

  // The collaboration window's own key names that window only.
  EXPECT_EQ(invoke(R"({"cmd":"echo"})", "main", collab_key).status, 401);
  // FakeCommands does not know collab_open, so the 200 alone does not show that it got through;
  // the record checked next does.
  EXPECT_EQ(invoke(R"({"cmd":"collab_open"})", "collab-ov-1", collab_key).status, 200);
  // Exactly one entry: the three calls refused above it left no trace, and the missing args were
  // recorded as {}.
  EXPECT_EQ(commands_.calls(), std::vector<std::string>{"collab-ov-1 collab_open {}"});
}

TEST_F(BridgeTest, SocketsWithoutTheRightKeyAreClosed) {
  struct Case {
    const char* name;
    std::string hello;
  };
  // Each hello breaks one rule, and all end in the same close code. The third has a valid key but
  // names no window, and the last has a key that is valid only for other windows.
  const Case cases[] = {
      {"wrong key", R"({"key":"xxxxxxxxxxxxxxxxxxxx","window":"main"})"},
      {"not JSON", "hello"},
      {"no window", R"({"key":")" + key() + "\"}"},
      {"run key for a collaboration window",
       R"({"key":)" + base::dump_json(base::Json(key())) + R"(,"window":"collab-ov-1"})"},
  };
  for (const auto& c : cases) {
    WsClient ws(port(), "/bridge", {{"Origin", origin()}});
    ASSERT_EQ(ws.status(), 101) << c.name;
    ASSERT_TRUE(ws.send_text(c.hello));
    auto f = ws.read();
    EXPECT_EQ(f.close_code(), 4401) << c.name;
  }
  WsClient silent(port(), "/bridge", {{"Origin", origin()}});
  ASSERT_EQ(silent.status(), 101);
  // The wait of 5000 ms leaves ample room for the 2000 ms hello timeout set in options().
  EXPECT_EQ(silent.read(5000).close_code(), 4401) << "a socket that never sends its key";
}

TEST_F(BridgeTest, EventsReachEveryWindow) {
  auto main = ready_socket("main");
  auto viewer = ready_socket("viewer-s1-0");
  auto collab = ready_socket("collab-bubble-3");
  // This socket stays in the state between handshake and hello for the whole test.
  WsClient not_ready(port(), "/bridge", {{"Origin", origin()}});
  ASSERT_EQ(not_ready.status(), 101);
  ASSERT_TRUE(server_.bridge().emit("session://state", R"({"phase":"live"})"));
  for (auto* ws : {main.get(), viewer.get(), collab.get()}) {
    auto f = ws->read();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, R"({"event":"session://state","payload":{"phase":"live"}})");
  }
  // The 300 ms wait must stay well below the hello timeout of 2000 ms, or the close frame would
  // arrive here instead of silence.
  EXPECT_EQ(not_ready.read(300).opcode, -1) << "a socket without its key gets no events";
  EXPECT_EQ(server_.bridge().ready_windows(), 3u);

  struct Bad {
    const char* name;
  };
  for (const char* bad : {"", "has space", "quote\"", "semi;colon"})
    EXPECT_FALSE(server_.bridge().emit(bad, "null")) << "event name '" << bad << "'";
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderAsBinaryFrames) {
  auto viewer = ready_socket("viewer-s1-0");
  auto main = ready_socket("main");
  auto r = invoke(R"({"cmd":"channel","args":{"channel":7}})", "viewer-s1-0");
  EXPECT_EQ(r.body, R"({"ok":true,"value":"ok"})");
  for (int i = 0; i < 3; ++i) {
    auto f = viewer->read();
    ASSERT_EQ(f.opcode, 2) << i;
    // A frame is the channel id as four little-endian bytes and then the message: for channel 7
    // and i = 2 that is 07 00 00 00 02 00 FF 7B. The list of characters keeps the zero bytes, at
    // which a plain string literal would be cut.
    const std::string expected{'\x07', '\0', '\0', '\0', static_cast<char>(i), '\0', '\xFF', '\x7B'};
    EXPECT_EQ(f.payload, expected) << i;
  }
  EXPECT_EQ(main->read(300).opcode, -1) << "another window's channel";

  // Many messages from another thread keep their order.
  auto ch = server_.bridge().open_channel("viewer-s1-0", 0xA1B2C3D4);
  std::thread sender([&] {
    for (std::uint32_t i = 0; i < 500; ++i) {
      // Sizes run from 4 to 6004 bytes and the first four hold the index, so a lost, swapped or
      // merged message shows up in the size or in the index. Message 8 has 1004 bytes.
      std::vector<std::uint8_t> m(4 + (i % 7) * 1000);
      base::store_le<std::uint32_t>(m.data(), i);
      ASSERT_TRUE(ch->send(m));
    }
  });
  for (std::uint32_t i = 0; i < 500; ++i) {
    auto f = viewer->read();
    ASSERT_EQ(f.opcode, 2);
    // Four bytes of channel id and four of index come before the filling, so frame 8 has 1008
    // bytes.
    ASSERT_EQ(f.payload.size(), 8 + (i % 7) * 1000);
    // The id has its top bit set and four different bytes, so a swapped byte order, a sign
    // extension or a cut to fewer bits would be noticed.
    EXPECT_EQ(base::get_u32le(base::as_bytes(f.payload), 0), 0xA1B2C3D4u);
    EXPECT_EQ(base::get_u32le(base::as_bytes(f.payload), 4), i);
  }
  sender.join();
  viewer.reset();
  // The server learns of the closed socket on its own thread, so the state is polled, for about 2
  // s at most.
  for (int i = 0; i < 100 && !ch->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ch->is_closed());
  const std::uint8_t one = 1;
  EXPECT_FALSE(ch->send({&one, 1})) << "a closed window's channel";
  // open_channel gives back a channel that is already closed when the window has no socket, so
  // callers can ask it without a null check.
  EXPECT_TRUE(server_.bridge().open_channel("viewer-none", 1)->is_closed()) << "a window without a socket";
}

// A window that does not read: what its socket has not taken stays counted
// from one flush to the next, so sends fail once that passes the limit, and
// the program holds no more than the limit for it. Once the window reads
// again, everything drains and sends go through again.
TEST_F(BridgeTest, AWindowThatDoesNotReadHoldsNoMoreThanItsLimit) {
  BridgeOptions small = options();
  // At 1 MiB the limit is small beside the 48 MiB the loop below may offer, so the refusal has to
  // come long before the loop runs out.
  small.max_queued_bytes = 1u << 20;
  BridgeThread limited(small, commands_.handler());
  auto viewer = ready_socket(limited, "viewer-s1-0");
  auto video = limited.bridge().open_channel("viewer-s1-0", 5);
  auto other = limited.bridge().open_channel("viewer-s1-0", 6);
  constexpr std::size_t kMessage = 64u << 10;
  // Far more than loopback sockets buffer between two peers.
  constexpr std::size_t kMessages = (48u << 20) / kMessage;
  std::vector<std::uint8_t> m(kMessage, 0x5A);
  std::size_t sent = 0;
  // 48 MiB in pieces of 64 KiB makes at most 768 sends. The loop ends at the first refusal, and
  // sent then holds the number of accepted messages. Waiting for the flush each time means that
  // what piles up is what the socket would not take, not messages nobody had tried to write yet.
  for (; sent < kMessages; ++sent) {
    if (!video->send(m)) break;
    // The message's flush has run before the next send.
    limited.run_on_loop([] {});
  }
  ASSERT_LT(sent, kMessages) << "every send went through while the window read nothing";
  EXPECT_GT(video->backlog().bytes, 0u);
  EXPECT_EQ(other->backlog().messages, 0u) << "another channel of the window has nothing of its own waiting";

  std::size_t got = 0;
  // Every accepted message has to arrive, so a refusal must not drop anything already queued. Each
  // frame is the 65536 bytes sent plus 4 for the channel id.
  while (got < sent) {
    auto f = viewer->read();
    ASSERT_EQ(f.opcode, 2) << "after " << got << " of " << sent;
    ASSERT_EQ(f.payload.size(), 4 + kMessage);
    ++got;
  }
  // An empty job waits its turn on the loop, so the counts are read after the flush that emptied
  // the queue.
  limited.run_on_loop([] {});
  EXPECT_EQ(video->backlog().messages, 0u);
  EXPECT_TRUE(video->send(m));
  EXPECT_EQ(viewer->read().opcode, 2);
}

// Past the socket, messages wait in socket buffers and in the browser: once
// the page says which messages it took, a channel counts those it has not.
TEST_F(BridgeTest, AChannelCountsWhatThePageSaysItTook) {
  auto viewer = ready_socket("viewer-s1-0");
  auto video = server_.bridge().open_channel("viewer-s1-0", 3);
  auto other = server_.bridge().open_channel("viewer-s1-0", 4);
  const std::vector<std::uint8_t> m(1000, 0x11);
  constexpr std::size_t kTaken = 4 + 1000;  // the page counts the channel id too
  // Taken before the first send, so no message can have been on its way for longer than the time
  // since this moment.
  const std::uint64_t sent_from = base::monotonic_us();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(video->send(m));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(viewer->read().opcode, 2) << i;
  EXPECT_EQ(video->backlog().messages, 0u) << "all through the socket, and the page has said nothing";

  // The report is a binary frame of eight bytes, the channel and then the byte count, both
  // little-endian: took(3, 1004) sends 03 00 00 00 EC 03 00 00. The count is what was newly taken
  // since the last report, not a running total.
  const auto took = [&](std::uint32_t channel, std::uint32_t bytes) {
    std::string frame(8, '\0');
    base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(frame.data()), channel);
    base::store_le<std::uint32_t>(reinterpret_cast<std::uint8_t*>(frame.data()) + 4, bytes);
    ASSERT_TRUE(viewer->send_frame(2, true, frame));
  };
  // The page's word arrives on the bridge's own thread.
  const auto settles_at = [&](const std::shared_ptr<WindowChannel>& ch, std::size_t bytes) {
    for (int i = 0; i < 500 && ch->backlog().bytes != bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ch->backlog();
  };
  took(3, kTaken);
  // The first report also covers messages sent before it: 3 * 1004 bytes went out and 1004 were
  // taken, which leaves 2008 bytes in two messages.
  auto b = settles_at(video, 2 * kTaken);
  EXPECT_EQ(b.bytes, 2 * kTaken);
  EXPECT_EQ(b.messages, 2u) << "two messages the page has not taken";
  EXPECT_GT(b.last_wait_us, 0u) << "how long the message waited for the page";
  EXPECT_GT(b.oldest_wait_us, 0u) << "how long the oldest message not taken has been on its way";
  EXPECT_LE(b.oldest_wait_us, base::monotonic_us() - sent_from);
  // Not frames that say the page took something: a short one, a text, and
  // one for a channel that sent nothing. None changes a count or ends the socket.
  ASSERT_TRUE(viewer->send_frame(2, true, std::string(7, '\0')));
  ASSERT_TRUE(viewer->send_text("{}"));
  took(4, 5000);
  took(3, kTaken / 2);
  // 2008 - 502 leaves 1506. Frames on one socket are handled in order, so once this number shows,
  // the three frames to be ignored have been dealt with as well, and the checks below cover them
  // too.
  b = settles_at(video, 2 * kTaken - kTaken / 2);
  EXPECT_EQ(b.bytes, 2 * kTaken - kTaken / 2);
  EXPECT_EQ(b.messages, 2u) << "half a message taken is not a message taken";
  took(3, kTaken - kTaken / 2);
  // The second half completes the message: 1506 - 502 = 1004, and now the message count drops as
  // well.
  b = settles_at(video, kTaken);
  EXPECT_EQ(b.bytes, kTaken);
  EXPECT_EQ(b.messages, 1u);
  EXPECT_EQ(other->backlog().messages, 0u);
  // More than was sent counts as all of it.
  took(3, 1u << 30);
  // The count has to stop at zero; an unsigned subtraction of 1 GiB from 1004 would wrap to a huge
  // backlog.
  b = settles_at(video, 0);
  EXPECT_EQ(b.bytes, 0u);
  EXPECT_EQ(b.messages, 0u);
  EXPECT_EQ(b.oldest_wait_us, 0u) << "nothing on its way";
  ASSERT_TRUE(video->send(m));
  EXPECT_EQ(viewer->read().opcode, 2) << "the socket is still open";
  // The surplus of the last report is not kept as credit, so the new message counts in full,
  // although the socket has already delivered it.
  b = video->backlog();
  EXPECT_EQ(b.messages, 1u) << "a new message waits for the page's word again";
  EXPECT_EQ(b.bytes, kTaken);
}

// Refused requests are answered and closed before their body is read: a
// client that sends nothing of it, or streams it only as fast as the server
// reads, gets its answer having sent no more than the socket buffers hold.
TEST_F(BridgeTest, RefusedRequestsAreAnsweredBeforeTheirBody) {
  BridgeOptions small = options();
  small.max_body_bytes = 1u << 20;
  BridgeThread limited(small, commands_.handler());
  const std::string own = "Host: " + host() + "\r\n";
  const std::string limited_own = "Host: 127.0.0.1:" + std::to_string(limited.port()) + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string limited_keyed = "X-TR-Key: " + limited.bridge().run_key() + "\r\nX-TR-Window: main\r\n";
  // A client willing to send 256 MiB that got rid of less than 16 MiB was stopped by the server
  // and not by the end of its data.
  constexpr std::uint64_t kBig = 256u << 20;
  constexpr std::uint64_t kBuffered = 16u << 20;  // far more than loopback buffers take
  struct Case {
    const char* name;
    bool limited;
    // Holds the request line and headers without the closing blank line; the chunked rows do not
    // name their transfer encoding here.
    std::string head;
    // Zero beside a Content-Length means that the body is announced and never sent, so a server
    // that waited for it could not answer in time.
    std::uint64_t body;  // what the client is willing to send
    bool chunked;
    int status;
  };
  // The rows also fix which refusal wins. A foreign origin announcing 400 MB gets 403, so the
  // origin is checked before the size. 200 MiB without a key gets 413 while 100 bytes without a
  // key get 401, so the size is checked before the key.
  const Case cases[] = {
      {"chunked call from a foreign origin", false,
       "POST /invoke HTTP/1.1\r\n" + own + "Origin: http://evil.example\r\n" + json, kBig, true, 403},
      {"chunked call with a rebinding Host", false,
       "POST /invoke HTTP/1.1\r\nHost: evil.example:" + std::to_string(port()) + "\r\n" + json, kBig, true, 403},
      {"200 MiB announced without a key", false,
       "POST /invoke HTTP/1.1\r\n" + own + json + "X-TR-Window: main\r\nContent-Length: 209715200\r\n", 0, false, 413},
      {"small body without a key", false, "POST /invoke HTTP/1.1\r\n" + own + json + "Content-Length: 100\r\n", 0,
       false, 401},
      {"wrong key", false,
       "POST /invoke HTTP/1.1\r\n" + own + json +
           "X-TR-Key: xxxxxxxxxxxxxxxxxxxx\r\nX-TR-Window: main\r\nContent-Length: 100\r\n",
       0, false, 401},
      {"no-cors body from a page on another port", false,
       "POST /invoke HTTP/1.1\r\n" + own +
           "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: 400000000\r\n",
       0, false, 403},
      {"a page posted to", false, "POST /index.html HTTP/1.1\r\n" + own + "Content-Length: 100\r\n", 0, false, 405},
      // The page's files and its WebSocket take no body: one is never read.
      {"page request with a body", false, "GET /index.html HTTP/1.1\r\n" + own + "Content-Length: 1000\r\n", 1000,
       false, 413},
      {"page request with a chunked body", false, "GET /index.html HTTP/1.1\r\n" + own, 64u << 10, true, 413},
      {"socket upgrade with a body", false,
       "GET /bridge HTTP/1.1\r\n" + own + "Origin: " + origin() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 1000\r\n",
       1000, false, 413},
      {"keyed chunked call over the limit", true, "POST /invoke HTTP/1.1\r\n" + limited_own + json + limited_keyed,
       kBig, true, 413},
      {"page request with a chunked body over the limit", true, "GET /index.html HTTP/1.1\r\n" + limited_own, kBig,
       true, 413},
      {"keyed chunked call within the limit is read (and is no JSON)", true,
       "POST /invoke HTTP/1.1\r\n" + limited_own + json + limited_keyed, 512u << 10, true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::stream_request(c.limited ? limited.port() : port(), c.head, c.body, c.chunked, 3000);
    EXPECT_EQ(r.status, c.status);
    // The 400 row is the one whose body is read to its end, so an immediate close is not demanded
    // there.
    EXPECT_TRUE(r.closed || c.status == 400);
    EXPECT_LT(r.body_sent, kBuffered);
  }
  EXPECT_TRUE(commands_.calls().empty());
  EXPECT_EQ(invoke(R"({"cmd":"echo"})").status, 200) << "the bridge keeps answering";
}

// What a paced request got back.
struct PacedAnswer {
  int status = 0;  // 0: none
  std::string body;
  // Stays false when the whole answer was read first, since the loop then stops without looking
  // for the end.
  bool closed = false;  // the server ended the connection
};

// Sends `request` at `bytes_per_s` (a piece every 50 ms) up to `stop_after`
// bytes of it, the rest never; stops once the server answers or closes, and
// waits `answer_ms` at most for the answer after the last byte.
PacedAnswer paced_request(std::uint16_t port, const std::string& request, std::size_t bytes_per_s,
                          std::size_t stop_after, int answer_ms) {
  PacedAnswer r;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return r;
  // Twenty pieces make a second: 200'000 bytes per second gives pieces of 10'000 and 40 gives 2.
  // The floor of 1 keeps rates below 20 from sending nothing for ever.
  const std::size_t piece = std::max<std::size_t>(1, bytes_per_s / 20);
  const std::size_t total = std::min(stop_after, request.size());
  std::size_t sent = 0;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms);
  for (;;) {
    // The answer is whole once the head, its four-byte blank line and Content-Length bytes are in:
    // with the head ending at 100 and a length of 20, that is 124 bytes. Without the header the
    // length counts as 0.
    if (got.find("\r\n\r\n") != std::string::npos) {
      const auto head_end = got.find("\r\n\r\n");
      const auto cl = got.find("Content-Length: ");
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= head_end + 4 + length) break;
    }
    if (sent < total) {
      const std::size_t n = std::min(piece, total - sent);
      // MSG_NOSIGNAL turns a connection the server has closed into an error here; otherwise
      // SIGPIPE would end the whole test program.
      if (::send(fd, request.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      sent += n;
      // Each piece renews the deadline, so a long upload does not use up the time allowed for the
      // answer.
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // While bytes remain, this wait of up to 50 ms sets the pace and also listens for an early
    // answer. After the last piece it waits out whatever time is left.
    if (::poll(&p, 1, sent < total ? 50 : static_cast<int>(left.count())) < 0) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The status starts after the 9 characters of "HTTP/1.1 ", so at least 12 are needed to hold its
  // three digits.
  if (got.size() >= 12 && got.starts_with("HTTP/1.1 ")) r.status = std::atoi(got.c_str() + 9);
  if (const auto head_end = got.find("\r\n\r\n"); head_end != std::string::npos) r.body = got.substr(head_end + 4);
  return r;
}

// A keyed call may take as long as its body keeps coming; a request that
// stands still, or one without the key that does not arrive whole in time,
// is given up, and answered with words the page can show before the close.
TEST_F(BridgeTest, RequestsArePacedByTheirBytesAndAnsweredWhenGivenUp) {
  BridgeOptions limited = options();
  // request_ms is 1000 and stall_ms 1500. The keyed upload below has to outlast both in total
  // without ever pausing for as long as the second.
  limited.connection_limits = ConnectionLimits{.request_ms = 1000, .stall_ms = 1500};
  BridgeThread bridge(limited, commands_.handler());
  const std::string own = "Host: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n";
  // A screenshot as the page saves one, a body far larger than a second's worth.
  const std::string call = R"({"cmd":"later","args":{"png":")" + std::string(600'000, 'A') + R"("}})";
  const std::string keyed_call =
      "POST /invoke HTTP/1.1\r\n" + own + "X-TR-Key: " + bridge.bridge().run_key() +
      "\r\nX-TR-Window: main\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
      "\r\n\r\n" + call;
  // There is no blank line at the end, so this head is never complete. At 40 bytes per second its
  // more than 400 bytes need over 10 s, far beyond request_ms.
  const std::string endless_head = "GET /index.html HTTP/1.1\r\n" + own + "X-Slow: " + std::string(400, 'a');
  struct Case {
    const char* name;
    // A reference, to avoid copying the 600 kB call into each row; the strings above must outlive
    // the table.
    const std::string& request;
    std::size_t bytes_per_s;
    std::size_t stop_after;
    int status;
    std::string_view says;  // in the answer's body
  };
  // The first body takes about 3 s, three times request_ms, and is still accepted. The second
  // sends for about 0.3 s and then falls silent until stall_ms runs out. The last two share the
  // status 408, so the expected words show which limit ended the request.
  const Case cases[] = {
      {"keyed call at 200 kB/s", keyed_call, 200'000, keyed_call.size(), 200, R"({"ok":true,"value":42})"},
      {"keyed call that stops halfway", keyed_call, 1'000'000, keyed_call.size() / 2, 408, "stopped arriving"},
      {"head without the key a byte at a time", endless_head, 40, endless_head.size(), 408, "in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = paced_request(bridge.port(), c.request, c.bytes_per_s, c.stop_after, 10'000);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(http_request(bridge.port(), "GET", "/index.html").status, 200);
}

// A page's WebSocket message, all its frames together, holds 64 KiB; the
// socket is closed at once when one grows past that, whether or not the
// page has sent its key.
TEST_F(BridgeTest, ASocketMessageIsCappedAsAWhole) {
  // Two pieces are 61440 bytes and fit into 65536; the third makes 92160. Each piece alone is far
  // below the cap, so only a count across frames can catch this.
  const std::string piece(30 * 1024, 'x');
  for (const bool after_hello : {false, true}) {
    SCOPED_TRACE(after_hello ? "after the key" : "before the key");
    std::unique_ptr<WsClient> ws;
    if (after_hello) {
      ws = ready_socket("main");
    } else {
      ws = std::make_unique<WsClient>(port(), "/bridge", Headers{{"Origin", origin()}});
      ASSERT_EQ(ws->status(), 101);
    }
    // Opcode 2 begins a binary message and opcode 0 continues it. The false leaves it unfinished,
    // so the server must act without ever seeing a last frame.
    ASSERT_TRUE(ws->send_frame(2, false, piece));
    ASSERT_TRUE(ws->send_frame(0, false, piece));  // 60 KiB: still within
    (void)ws->send_frame(0, false, piece);         // 90 KiB
    EXPECT_TRUE(ws->closed_by_server(1000)) << "well before the 2 s wait for the key";
  }

  // A hello in two frames is one message within the limit.
  const std::string hello = R"({"key":)" + base::dump_json(base::Json(key())) + R"(,"window":"main"})";
  WsClient split(port(), "/bridge", {{"Origin", origin()}});
  ASSERT_EQ(split.status(), 101);
  // The cut after ten characters falls inside the key, so neither frame is valid JSON on its own
  // and the hello works only if both are joined.
  ASSERT_TRUE(split.send_frame(1, false, hello.substr(0, 10)));
  ASSERT_TRUE(split.send_frame(0, true, hello.substr(10)));
  EXPECT_EQ(split.read().payload, R"({"ready":true})");
}

// A loopback connection to `port` that has sent nothing.
int raw_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the server has ended the connection (without waiting).
bool ended_by_server(int fd) {
  // This takes one byte off the stream if there is one, so use it only where no answer is still to
  // be read. A result of 0 is an orderly close and an error such as a reset counts as ended too,
  // while EAGAIN means open and quiet.
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One request on a kept-alive connection and the status of its answer (0:
// none within 5 s, or the connection ended).
int exchange_kept_alive(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string got;
  // One deadline covers the whole exchange, so an answer that trickles in cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      // Returns as soon as the answer is whole and leaves the socket open, so the caller can watch
      // whether the server ends it.
      if (got.size() >= head_end + 4 + length) return std::atoi(got.c_str() + 9);
    }
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections that never show the key are few and short-lived, and the
// page's calls keep being answered. Every connection ends with its answer:
// one kept alive for a next request would keep its descriptor for good once
// its client let it go.
TEST_F(BridgeTest, IdleConnectionsWithoutTheKeyAreClosedAndFew) {
  BridgeOptions small = options();
  small.connection_limits =
      ConnectionLimits{.max_connections = 12, .max_unkeyed = 6, .unkeyed_idle_ms = 400, .keyed_idle_ms = 60'000};
  BridgeThread bridge(small, commands_.handler());
  const std::string own = "127.0.0.1:" + std::to_string(bridge.port());
  const std::string keyed_call = "POST /invoke HTTP/1.1\r\nHost: " + own +
                                 "\r\nX-TR-Key: " + bridge.bridge().run_key() +
                                 "\r\nX-TR-Window: main\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n"
                                 R"({"cmd":"echo"})";
  const int page = raw_connection(bridge.port());
  ASSERT_EQ(exchange_kept_alive(page, keyed_call), 200);
  // Polling lasts about 2 s, far less than the keyed idle time, so a close seen here follows from
  // the answer and not from idling.
  for (int i = 0; i < 100 && !ended_by_server(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended_by_server(page)) << "an answered connection was kept alive";
  ::close(page);

  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(raw_connection(bridge.port()));
  // Each newcomer past six closes the oldest of them; the last six stay.
  auto still_open = [&] {
    return std::count_if(idle.begin(), idle.end(), [](int fd) { return !ended_by_server(fd); });
  };
  // Of the 20 connections 14 have to go. The loop stops at six, and the checks after it must run
  // before unkeyed_idle_ms takes those as well, so that time must not be made much shorter.
  for (int i = 0; i < 100 && still_open() > 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(still_open(), 6);
  EXPECT_TRUE(ended_by_server(idle.front()) && !ended_by_server(idle.back())) << "the oldest go first";
  // This request opens one more connection that starts without a key, at a moment when all six
  // places are taken; it must still be served.
  EXPECT_EQ(http_request(bridge.port(), "GET", "/index.html").status, 200);

  // Past their idle time the rest go too; the page is answered as before.
  for (int i = 0; i < 150 && still_open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(still_open(), 0);
  const int next = raw_connection(bridge.port());
  EXPECT_EQ(exchange_kept_alive(next, keyed_call), 200);
  // The test keeps its ends open until now, so every close counted above was made by the server.
  for (int fd : idle) ::close(fd);
  ::close(next);
}

TEST_F(BridgeTest, TheBrowserAddressCarriesTheKeyInItsFragment) {
  const std::string url = server_.bridge().browser_url();
  // Browsers do not send the part after # to a server, so the key stays out of the request line.
  // The rfind from position 0 tests for a prefix.
  EXPECT_EQ(url.rfind(origin() + "/index.html?window=main#k=", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 7), "&w=main");
  // Either the key does not appear in the address literally, because it was encoded, or it has
  // none of the characters that would change how the address is split.
  EXPECT_EQ(url.find(key()) == std::string::npos || key().find_first_of("%&+#?") == std::string::npos, true);
  EXPECT_EQ(percent_encode("a+b&c%d#e"), "a%2Bb%26c%25d%23e");
  EXPECT_EQ(server_.bridge().page_url("index.html", "viewer-a b"), origin() + "/index.html?window=viewer-a%20b");
  // This path already has a query, so the window is joined with & where the plain path above gets
  // a ?.
  EXPECT_EQ(server_.bridge().page_url("src/features/collab/host/index.html?collab=overlay&s=s1", "collab-ov-s1"),
            origin() + "/src/features/collab/host/index.html?collab=overlay&s=s1&window=collab-ov-s1");
}

}  // namespace
}  // namespace tr::app
