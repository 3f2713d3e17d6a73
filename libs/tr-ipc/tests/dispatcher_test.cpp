/*
 * Checks the command table and the Dispatcher that uses it to take a named call with a JSON
 * payload, read its arguments and get it answered by an owner, a handler set for one command, or
 * the dispatcher itself. The first tests walk the table and the argument errors; the later ones
 * put in owners that echo, throw or block, to see on which thread, in what order and how often
 * calls are answered. The blocking owners hold a call on a condition variable until release(), so
 * a test first waits until its calls are inside, then checks what else still gets through. They
 * have to be released before the dispatcher is destroyed, or its workers could not end.
 */
#include "tr/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "ipc_test_util.hpp"
#include "tr/ipc/args.hpp"

namespace tr::ipc {
namespace {

using test::call;
using test::err;
using test::ok;

// A value every argument check accepts.
base::Json valid_value(const ArgSpec& a) {
  // The switch has no default label, so a compiler that warns about unhandled enumerators points
  // here when an ArgType is added.
  switch (a.type) {
    case ArgType::Text: return "x";
    case ArgType::Bool: return true;
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64:
    case ArgType::I64: return 1;
    case ArgType::Any: return base::Json::object();
    case ArgType::TextList: return base::Json::array({"a"});
    case ArgType::ByteList: return base::Json::array({0, 255});
    case ArgType::Record: return base::Json::object();
    case ArgType::RecordList: return base::Json::array();
    // The type name picks the list of variants, and its first entry stands for the enum. The list
    // must not be empty, as front() needs an element.
    case ArgType::Enum: return enum_variants(a.type_name).front();
  }
  return nullptr;
}

// A value of the wrong type, or nothing when the type takes anything.
std::optional<base::Json> wrong_value(const ArgSpec& a) {
  // The value has to fail the argument's own check, not merely look odd: a test expects the error
  // text to name this argument.
  switch (a.type) {
    case ArgType::Text: return 5;
    case ArgType::Bool: return "yes";
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    // Minus one is a whole number, so it fails by range and not by kind. An i64 can hold it, which
    // is why that type gets a text instead.
    case ArgType::U64: return -1;
    case ArgType::I64: return "1";
    case ArgType::Any: return std::nullopt;
    case ArgType::TextList: return "a";
    // The outer kind is right here and the element is wrong: 256 is one past the largest byte.
    case ArgType::ByteList: return base::Json::array({256});
    case ArgType::Record: return "x";
    case ArgType::RecordList: return "x";
    // No enum in the table may have a variant of this name, or the wrong-type check would meet a
    // valid value.
    case ArgType::Enum: return "ultra";
  }
  return std::nullopt;
}

// Gives each test its own dispatcher on a fake engine. The engine is declared first because the
// dispatcher is built from it, and members are initialised in the order of their declaration.
class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  Dispatcher dispatcher{test::fake_services(engine)};
};

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsModeAndOwner) {
  // Goes through the whole table for rules that hold for each entry, then compares the totals per
  // mode and per owner. Adding a command means changing the totals too.
  const auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  std::map<Owner, int> per_owner;
  std::map<CommandMode, int> per_mode;
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name));
    // insert() reports false for a name that is already in the set, which is how a repeated name
    // shows.
    EXPECT_TRUE(names.insert(c.name).second) << "twice";
    EXPECT_GE(c.name.size(), kMinNameLength);
    EXPECT_LE(c.name.size(), kMaxNameLength);
    // A name of 24 characters, or of 27 to 32, fails here whatever the two bounds above allow.
    for (std::size_t len : {24u, 27u, 28u, 29u, 30u, 31u, 32u}) EXPECT_NE(c.name.size(), len);
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return ch == '_' || std::islower(ch); }));
    // Compares addresses: the lookup must give the table's own entry, not an equal copy of it.
    EXPECT_EQ(find_command(c.name), &c);
    std::set<std::string_view> keys;
    for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
    ++per_owner[c.owner];
    ++per_mode[c.mode];
    // A lane is a command's own, with room for at least one call; a name
    // ordered calls share; or a text argument of a command that waits.
    if (c.lane.empty() && c.mode == CommandMode::Waits) {
      EXPECT_GE(c.running, 1u);
    }
    // The test for an empty lane comes first because front() on an empty view is undefined.
    if (!c.lane.empty() && c.lane.front() == '@') {
      EXPECT_EQ(c.mode, CommandMode::Waits);
    }
    if (!c.lane.empty() && c.lane.front() != '@') {
      EXPECT_EQ(c.mode, CommandMode::Waits);
      // A lane without the @ is the key of one of the command's own arguments. For fs_queue it is
      // "peer", so the value of that argument decides which calls share a lane.
      const auto lane_arg =
          std::find_if(c.args.begin(), c.args.end(), [&](const ArgSpec& a) { return a.key == c.lane; });
      ASSERT_NE(lane_arg, c.args.end()) << c.lane;
      EXPECT_EQ(lane_arg->type, ArgType::Text);
      // A required argument is present in each call that passes the argument check, so there is a
      // value to choose the lane by.
      EXPECT_FALSE(lane_arg->optional);
    }
  }
  // These four add up to 157, and so do the owners' counts below, which ties both to the table's
  // size. A mode or owner without commands must be left out, as the maps compare their keys too.
  const std::map<CommandMode, int> modes = {
      {CommandMode::Sync, 71}, {CommandMode::Async, 17}, {CommandMode::Waits, 67}, {CommandMode::Asks, 2}};
  EXPECT_EQ(per_mode, modes);
  const std::map<Owner, int> expected = {
      {Owner::Displays, 15},  {Owner::Engine, 27},    {Owner::Shell, 7},     {Owner::Audio, 9},
      {Owner::Gaming, 6},     {Owner::Files, 26},     {Owner::Clipboard, 5}, {Owner::Collab, 10},
      {Owner::Unattended, 7}, {Owner::Recording, 23}, {Owner::Accounts, 22},
  };
  EXPECT_EQ(per_owner, expected);
}

TEST(CommandTableTest, ModesAndArgumentsOfSomeCommands) {
  // What the table should say of one command. The keys are compared as a list, so their order
  // counts as well as their names.
  struct Case {
    std::string_view name;
    CommandMode mode;
    std::vector<std::string_view> keys;
    // Compared in each case: left empty, it says that the command must have no named lane.
    std::string_view lane = {};
    std::size_t running = 0;  // at once, where the case says
  };
  const Case cases[] = {
      {"connect", CommandMode::Async, {"req"}},
      {"host_status", CommandMode::Sync, {}},
      {"fs_queue", CommandMode::Waits, {"peer", "direction", "local", "root", "path", "opts"}, "peer"},
      {"fs_queue_state", CommandMode::Waits, {"peer"}, "peer"},
      // A lane per peer address, a few at once in each.
      {"peer_connect", CommandMode::Waits, {"address", "token"}, "address", 4},
      // Drops the peer at once, even while a command on it waits.
      {"peer_disconnect", CommandMode::Sync, {"peer"}},
      {"sync_plan", CommandMode::Waits, {"req"}},
      // Starts its own thread; a cancel must not queue behind anything.
      {"sync_run", CommandMode::Sync, {"planId"}},
      {"sync_cancel", CommandMode::Sync, {"planId"}},
      {"record_export", CommandMode::Waits, {"id", "dest"}},
      {"record_open", CommandMode::Waits, {"id", "channel"}},
      {"files_share_ask", CommandMode::Asks, {"sessionId"}},
      {"shell_save_dialog", CommandMode::Asks, {"kind", "suggestedName"}},
      {"record_search", CommandMode::Waits, {"query"}},
      {"audit_export_pdf", CommandMode::Waits, {"report", "dest"}},
      {"collab_open", CommandMode::Waits, {"sessionId", "actor", "name", "color"}},
      // Waits for the new monitor to show up.
      {"display_virtual_add", CommandMode::Waits, {"sessionId", "width", "height", "refreshHz"}, {}, 2},
      {"fleet_shell_open", CommandMode::Waits, {"deviceId", "cols", "rows"}, {}, 4},
      // Keystrokes to one fleet shell keep their order.
      {"fleet_shell_write", CommandMode::Waits, {"id", "data"}, "id", 1},
      // Service calls the page makes several of at once.
      {"support_http", CommandMode::Waits, {"method", "path", "body"}, {}, 8},
      {"get_identity", CommandMode::Waits, {}, {}, 8},
      {"gaming_bench", CommandMode::Waits, {"count", "rateHz"}, {}, 1},
      // Child processes (lpstat) and the keyring, off the window's loop.
      {"devices_status", CommandMode::Waits, {}, {}, 2},
      {"fleet_set_token", CommandMode::Waits, {"token"}, "@fleet-token"},
      // Changes to the shared folders restart the file service, in order.
      {"files_add_root", CommandMode::Waits, {"dir", "writable"}, "@file-shares"},
      {"files_save_settings", CommandMode::Waits, {"settings"}, "@file-shares"},
      {"host_set_enabled", CommandMode::Waits, {"enabled"}, "@hosting"},
      {"list_recent", CommandMode::Async, {}},
      {"log_video_latency", CommandMode::Sync, {"sessionId", "latency"}},
      {"devices_camera_request_permission", CommandMode::Sync, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->mode, c.mode);
    EXPECT_EQ(spec->lane, c.lane);
    // Zero means that the case makes no statement about the bound, so a case without a number
    // passes whatever the table holds.
    if (c.running != 0) {
      EXPECT_EQ(spec->running, c.running);
    }
    std::vector<std::string_view> keys;
    for (const auto& a : spec->args) keys.push_back(a.key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  // Near misses: other capitals, a space at either end, a name cut short or with a character too
  // many. The last one gives its length as 8 to keep the zero byte after the seven letters; built
  // from the plain literal it would be "connect", which exists.
  const std::string names[] = {
      "Connect",     "CONNECT", "connect ",           " connect", "fs_queue_",     "collab_host_surface",
      "get_identit", "abcdef",  std::string(34, 'a'), "",         "fs_queue_stat", std::string("connect\0", 8),
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto a = call(dispatcher, n, "{}");
    // An unknown name gets an error as its answer too, but is reported as not handled, unlike a
    // known command that fails.
    EXPECT_FALSE(a.handled);
    EXPECT_EQ(a.result, err("Command " + n + " not found"));
  }
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(DispatcherTest, NamesMatchWhole) {
  // fs_queue is the beginning of two of the other names, so a lookup that stopped at a matching
  // prefix could give the wrong entry.
  for (std::string_view n :
       {"collab_host_surfaces", "collab_host_surfaces_close", "fs_queue", "fs_queue_state", "fs_queue_control"})
    EXPECT_EQ(find_command(n)->name, n);
}

// Every command, with every argument valid except one: missing, of the wrong
// type, or the whole payload raw bytes.
TEST_F(DispatcherTest, EveryCommandReadsItsArgumentsInOrder) {
  for (const auto& c : command_table()) {
    SCOPED_TRACE(std::string(c.name));
    base::Json valid = base::Json::object();
    // Starts from a payload in which all the arguments pass, so that each round below has a single
    // fault and the error can be pinned to it.
    for (const auto& a : c.args) valid[std::string(a.key)] = valid_value(a);
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const ArgSpec& a = c.args[i];
      SCOPED_TRACE(std::string(a.key));
      base::Json without = valid;
      without.erase(std::string(a.key));
      auto missing = call(dispatcher, c.name, base::dump_json(without));
      EXPECT_TRUE(missing.handled);
      if (a.optional) {
        EXPECT_NE(missing.result.json.find("missing required key"), 0u);
      } else {
        EXPECT_EQ(missing.result,
                  err("command " + std::string(c.name) + " missing required key " + std::string(a.key)));
      }
      // Empty for an argument that takes any value, as there is then nothing to refuse.
      if (auto wrong = wrong_value(a)) {
        base::Json bad = valid;
        bad[std::string(a.key)] = *wrong;
        auto r = call(dispatcher, c.name, base::dump_json(bad));
        const std::string prefix =
            "invalid args `" + std::string(a.key) + "` for command `" + std::string(c.name) + "`: ";
        EXPECT_FALSE(r.result.ok);
        // Compares just the start of the text, which names the argument and the command; what
        // follows depends on the type and the value.
        EXPECT_EQ(r.result.json.substr(0, prefix.size()), prefix) << r.result.json;
      }
    }
    // A command without arguments has no key to name in this error, so it is left out.
    if (!c.args.empty()) {
      // The payload is not JSON at all, and the first argument in table order is the one named.
      // That holds for an optional one too, such as the count of gaming_bench.
      auto bytes = call(dispatcher, c.name, "\x89PNG");
      EXPECT_EQ(bytes.result, err("command " + std::string(c.name) + " expected a value for key " +
                                  std::string(c.args.front().key) + " but the IPC call used a bytes payload"));
    }
  }
}

TEST_F(DispatcherTest, CommandsOfAbsentOwnersSayTheyAreNotAvailable) {
  for (const auto& c : command_table()) {
    // The dispatcher answers these itself, with no owner needed, so they would not give the text
    // checked below.
    if (Dispatcher::built_in(c.name)) continue;
    SCOPED_TRACE(std::string(c.name));
    base::Json valid = base::Json::object();
    // The arguments are all valid, so that the refusal cannot come from the argument check, which
    // would answer first.
    for (const auto& a : c.args) valid[std::string(a.key)] = valid_value(a);
    auto r = call(dispatcher, c.name, base::dump_json(valid));
    // The command is known, so the call counts as handled although nobody is there to carry it
    // out.
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.result.ok);
    EXPECT_NE(r.result.json.find(" is not available yet: this build streams a local loopback session only."),
              std::string::npos)
        << r.result.json;
  }
  EXPECT_EQ(call(dispatcher, "audio_devices", "{}").result,
            err("Audio is not available yet: this build streams a local loopback session only."));
  // attach_video is refused in words of its own, about the video channel, rather than in those of
  // a whole owner.
  EXPECT_EQ(call(dispatcher, "attach_video", R"({"sessionId":"s","onAu":7})").result,
            err("The video channel is not available yet: this build streams a local loopback session only."));
}

// An owner that answers with what it was given.
class EchoOwner final : public CommandOwner {
 public:
  // Answers with a JSON array of the command's name, the window's label and then the arguments in
  // the order received, so a test can read from the answer what the dispatcher passed on.
  void invoke(const CallContext& ctx, const CommandSpec& command, std::vector<base::Json> args,
              InvokeDone done) override {
    base::Json j = base::Json::array({std::string(command.name), ctx.window_label});
    for (auto& a : args) j.push_back(std::move(a));
    done(InvokeResult{true, base::dump_json(j)});
    // Calls done a second time on purpose: the tests count on the first answer being the one that
    // stands.
    done(InvokeResult{false, "a second answer is dropped"});
  }
};

TEST_F(DispatcherTest, RegisteredOwnersAnswerTheirCommands) {
  auto echo = std::make_shared<EchoOwner>();
  // An owner takes a whole group of commands, while a command handler takes the one that is named,
  // here attach_video.
  dispatcher.set_owner(Owner::Gaming, echo);
  dispatcher.set_command_handler("attach_video", echo);
  int answers = 0;
  CallContext ctx{"viewer-s-1", {}};
  dispatcher.invoke(ctx, "gaming_stop", "{}", [&](InvokeResult r) {
    ++answers;
    EXPECT_EQ(r, ok(R"(["gaming_stop","viewer-s-1"])"));
  });
  // The owner called done twice, yet the caller hears once. The count is read straight after
  // invoke, so the answer must have come before it returned.
  EXPECT_EQ(answers, 1);
  // The count is left out of the payload and arrives as null, so rateHz keeps its second place and
  // an owner can read its arguments by position.
  EXPECT_EQ(call(dispatcher, "gaming_bench", R"({"rateHz":60})").result, ok(R"(["gaming_bench","main",null,60])"));
  EXPECT_EQ(call(dispatcher, "attach_video", R"({"sessionId":"s","onAu":3})").result,
            ok(R"(["attach_video","main","s",3])"));
  // Commands this layer answers itself stay its own.
  dispatcher.set_owner(Owner::Engine, echo);
  // The echo would have answered with an array. The plain true shows that setting an owner does
  // not take over a command the dispatcher answers itself.
  EXPECT_EQ(call(dispatcher, "shell_incoming_allowed", "{}").result, ok("true"));
}

class ThrowingOwner final : public CommandOwner {
 public:
  // Throws without touching done, so an answer can come from nowhere but the dispatcher, which
  // puts the exception's own text into it.
  void invoke(const CallContext&, const CommandSpec&, std::vector<base::Json>, InvokeDone) override {
    throw std::runtime_error("mixer gone");
  }
};

TEST_F(DispatcherTest, AnOwnerThatThrowsStillHasItsCallAnswered) {
  dispatcher.set_owner(Owner::Audio, std::make_shared<ThrowingOwner>());
  EXPECT_EQ(call(dispatcher, "audio_devices", "{}").result, err("The command audio_devices failed: mixer gone"));
  EXPECT_EQ(call(dispatcher, "audio_meter_start", "{}").result,
            err("The command audio_meter_start failed: mixer gone"));
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeInvokeReturns) {
  for (const auto& c : command_table()) {
    if (c.mode != CommandMode::Sync) continue;
    bool answered = false;
    base::Json valid = base::Json::object();
    for (const auto& a : c.args) valid[std::string(a.key)] = valid_value(a);
    // The calls really run, so what they write to stderr is caught and dropped to keep it out of
    // the test's output.
    testing::internal::CaptureStderr();
    dispatcher.invoke(CallContext{}, c.name, base::dump_json(valid), [&](InvokeResult) { answered = true; });
    testing::internal::GetCapturedStderr();
    // Read with no wait after invoke: an answer that came later from another thread would not
    // count as synchronous.
    EXPECT_TRUE(answered) << c.name;
  }
}

TEST_F(DispatcherTest, AsynchronousCommandMissingAnArgumentIsStillHandled) {
  auto a = call(dispatcher, "end_session", "{}");
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.result, err("command end_session missing required key sessionId"));
  // The arguments are read before anything reaches the engine, so a call with a missing one leaves
  // no trace there.
  EXPECT_TRUE(engine->calls().empty());
}

// Holds the worker inside the first call until released.
class BlockingOwner final : public CommandOwner {
 public:
  // Each call stays in here until release(), not just the first. Waiting gives up the mutex, so
  // several workers can be inside at once, which the tests of the bounds need.
  void invoke(const CallContext&, const CommandSpec&, std::vector<base::Json>, InvokeDone done) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    // The lock is still held while the answer goes out, so a callback must not call back into this
    // owner: the mutex cannot be locked twice by one thread.
    done(InvokeResult{true, "null"});
  }
  // Counts the calls that have entered so far, including those that have left again. It has no
  // time limit, so a call that does not arrive hangs the test here.
  void wait_entered(int calls = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= calls; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The flag stays set, so a call that enters after the release passes straight through.
    released_ = true;
    // Both the held calls and wait_entered() sleep on this one condition, so waking a single
    // thread could pick the wrong one.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// The file commands as a page sends them: a listing on peer "a" waits (for
// a peer that does not answer) until released; every call is noted, in the
// order the owner gets it, with the thread it runs on.
class WaitingFilesOwner final : public CommandOwner {
 public:
  void invoke(const CallContext&, const CommandSpec& command, std::vector<base::Json> args, InvokeDone done) override {
    // Notes the name, the first argument and, if there is one, the third. fs_list with peer "a",
    // root "r" and path "hold" gives "fs_list a hold", and fs_queue_state, which has just a peer,
    // gives "fs_queue_state a". Both of these arguments must be texts.
    const std::string what = std::string(command.name) + " " + (args.empty() ? "" : args[0].get<std::string>()) +
                             (args.size() > 2 ? " " + args[2].get<std::string>() : "");
    std::unique_lock lock(mutex_);
    // Noted before any waiting, so wait_held() can see the held call while it is still inside.
    calls_.push_back(what);
    threads_.insert(std::this_thread::get_id());
    if (what == "fs_list a hold") {
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    // The answer goes out without the lock, so it does not keep other calls from being noted
    // meanwhile.
    lock.unlock();
    done(InvokeResult{true, base::dump_json(base::Json(what))});
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(calls_.begin(), calls_.end(), "fs_list a hold") != calls_.end(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> calls() {
    // Hands out a copy taken under the lock, as workers may be adding to the list at the same
    // time.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
  bool released_ = false;
};

TEST_F(DispatcherTest, WaitingCommandsLeaveTheCallerAndKeepTheirPeersOrder) {
  auto files = std::make_shared<WaitingFilesOwner>();
  dispatcher.set_owner(Owner::Files, files);
  // Answers in the order they arrive, from whichever thread.
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> answers;
  // Runs on whichever thread answers, hence the lock. An error is kept as text with a prefix, so
  // that a refused call shows up in the comparisons instead of being lost.
  auto note = [&](InvokeResult r) {
    std::lock_guard lock(mutex);
    answers.push_back(r.ok ? base::Json::parse(r.json).get<std::string>() : "error: " + r.json);
    answered.notify_all();
  };
  // True once at least n answers have come, false after 30 seconds, so a stuck lane fails the test
  // instead of hanging it.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return answered.wait_for(lock, std::chrono::seconds(30), [&] { return answers.size() >= n; });
  };
  const auto fs = [](std::string_view peer, std::string_view path) {
    return R"({"peer":")" + std::string(peer) + R"(","root":"r","path":")" + std::string(path) + R"("})";
  };

  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "fs_list", fs("a", "hold"), note));
  // Makes sure the listing is running before the others are sent, so they truly have to queue
  // behind it.
  files->wait_held();
  // Behind it on its peer, whatever they are.
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "fs_stat", fs("a", "1"), note));
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "fs_queue_state", R"({"peer":"a"})", note));
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "fs_mkdir", fs("a", "2"), note));
  // Beside it: another peer, a connect, and the other kinds of command.
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "fs_list", fs("b", "x"), note));
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "peer_connect", R"({"address":"127.0.0.1:9","token":""})", note));
  // Two calls are free to finish, the one on peer "b" and the connect. The four on peer "a" are
  // still held or queued.
  ASSERT_TRUE(wait_for(2));
  EXPECT_TRUE(call(dispatcher, "get_settings", "{}").result.ok);
  EXPECT_EQ(call(dispatcher, "shell_incoming_allowed", "{}").result, ok("true"));
  {
    // Held just for this block: wait_for() below locks the same mutex on this thread.
    std::lock_guard lock(mutex);
    std::vector<std::string> beside = answers;
    // The two run in different lanes, so either may answer first; sorting makes the comparison
    // independent of that.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"fs_list b x", "peer_connect 127.0.0.1:9"}));
  }

  files->release();
  // Two answers from beside and four from peer "a" make six.
  ASSERT_TRUE(wait_for(6));
  const std::vector<std::string> on_a = {"fs_list a hold", "fs_stat a 1", "fs_queue_state a", "fs_mkdir a 2"};
  std::lock_guard lock(mutex);
  // Skips the two answers from beside. The rest must be in the order of the calls, the held one
  // first, although the later ones needed no waiting themselves.
  EXPECT_EQ(std::vector<std::string>(answers.begin() + 2, answers.end()), on_a);
  EXPECT_EQ(files->threads().count(std::this_thread::get_id()), 0u) << "a waiting command ran on the caller's thread";
}

// Questions to a person (the other computer's, for its shared folders; a
// save dialog here) may stay open for minutes: while six of them wait, every
// other command is answered, and past the asking pool a question is refused
// at once with words that say why.
TEST_F(DispatcherTest, QuestionsWaitingForAPersonHoldNoOtherCommand) {
  // The fixture's dispatcher is built without options, so the default number of asking workers is
  // the one that applies to it.
  const std::size_t asking = DispatcherOptions{}.asking_workers;
  auto person = std::make_shared<BlockingOwner>();
  dispatcher.set_owner(Owner::Clipboard, person);
  dispatcher.set_command_handler("shell_save_dialog", person);
  std::atomic<int> answered{0};
  const auto count = [&](InvokeResult) { ++answered; };
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(dispatcher.invoke(CallContext{}, "files_share_ask", R"({"sessionId":"s"})", count));
  person->wait_entered();

  const auto answered_now = [&](std::string_view name, std::string_view args) {
    std::promise<InvokeResult> got;
    auto future = got.get_future();
    dispatcher.invoke(CallContext{}, name, args, [&got](InvokeResult r) { got.set_value(std::move(r)); });
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready && future.get().ok;
  };
  for (const auto& [name, args] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"get_identity", "{}"},
                                                                  {"list_recent", "{}"},
                                                                  {"get_settings", "{}"},
                                                                  {"end_session", R"({"sessionId":"x"})"}})
    EXPECT_TRUE(answered_now(name, args)) << name << " waited behind the questions";

  // Fills what is left of the asking pool: six places are taken already, so a pool of 8, for
  // example, would get two more here. They are dialogs of another command, which shows that both
  // kinds of question share the pool.
  for (std::size_t i = 6; i < asking; ++i)
    EXPECT_TRUE(dispatcher.invoke(CallContext{}, "shell_save_dialog", R"({"kind":"video"})", count));
  std::optional<InvokeResult> refused;
  dispatcher.invoke(CallContext{}, "files_share_ask", R"({"sessionId":"s"})",
                    [&](InvokeResult r) { refused = std::move(r); });
  // Checked without a wait: the refusal has to arrive before invoke returns.
  ASSERT_TRUE(refused.has_value()) << "a question past the pool waited for a thread";
  EXPECT_EQ(*refused, err(std::string(kTooManyQuestionsText)));
  person->release();
}

// The answer of one call, if it comes within the wait.
std::optional<InvokeResult> answer_within(Dispatcher& d, std::string_view name, std::string_view args,
                                          std::chrono::milliseconds wait) {
  // The promise is shared with the callback, so an answer that comes after the wait has run out
  // still has a place to go.
  auto got = std::make_shared<std::promise<InvokeResult>>();
  auto future = got->get_future();
  d.invoke(CallContext{}, name, args, [got](InvokeResult r) { got->set_value(std::move(r)); });
  // With a wait of zero this succeeds just when the answer came during invoke itself.
  if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Calls to a service that never answers, and a benchmark at its slowest:
// each holds only its own lane. The quick commands and the other lanes
// answer meanwhile, and a call past its lane's bound is refused at once.
TEST_F(DispatcherTest, SlowCommandsHoldOnlyTheirOwnLane) {
  auto service = std::make_shared<BlockingOwner>();
  auto games = std::make_shared<BlockingOwner>();
  dispatcher.set_command_handler("support_http", service);
  dispatcher.set_owner(Owner::Gaming, games);
  std::atomic<int> answered{0};
  const auto count = [&](InvokeResult) { ++answered; };
  // Taken from the table, so the test follows a change of the bound. The table test above expects
  // 8.
  const std::size_t bound = find_command("support_http")->running;
  for (std::size_t i = 0; i < bound; ++i)
    EXPECT_TRUE(dispatcher.invoke(CallContext{}, "support_http", R"({"method":"GET","path":"/v1/x"})", count));
  EXPECT_TRUE(dispatcher.invoke(CallContext{}, "gaming_bench", "{}", count));
  // Waits until all the places in the lane are really in use; the benchmark's lane has a single
  // place and is waited for next.
  service->wait_entered(static_cast<int>(bound));
  games->wait_entered();

  struct Case {
    std::string_view name;
    std::string_view args;
    std::optional<std::string_view> refused;  // answered at once with this error
  };
  // The first five must be answered as usual. The last two go to the full lanes and must be turned
  // away at once instead of queueing.
  const Case cases[] = {
      {"get_identity", "{}", {}},
      {"list_recent", "{}", {}},
      {"get_settings", "{}", {}},
      {"end_session", R"({"sessionId":"x"})", {}},
      {"shell_incoming_allowed", "{}", {}},
      {"support_http", R"({"method":"GET","path":"/v1/x"})", kTooManyRunningText},
      {"gaming_bench", "{}", kTooManyRunningText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto r = answer_within(dispatcher, c.name, c.args, std::chrono::seconds(5));
    ASSERT_TRUE(r.has_value()) << "waited behind the slow calls";
    if (c.refused) {
      EXPECT_EQ(*r, err(std::string(*c.refused)));
    } else {
      EXPECT_TRUE(r->ok) << r->json;
    }
  }
  service->release();
  games->release();
  // All the work has to be over before the count is read, and before the counter the callbacks
  // refer to goes out of scope.
  EXPECT_TRUE(dispatcher.finish(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // With a bound of 8 this is 9: eight service calls and the benchmark. The refused calls are not
  // in it, as their answers went to the callback of answer_within.
  EXPECT_EQ(answered.load(), static_cast<int>(bound) + 1);
}

// Closing answers every call still waiting at once, whatever it waits in,
// and every later call; the handlers' own answers, when they come, are
// dropped.
// File peers as a page reaches them: a connect to an address whose name
// begins with "silent" waits (the peer took the connection and says
// nothing) until released; any other is answered at once.
class FilePeersOwner final : public CommandOwner {
 public:
  void invoke(const CallContext&, const CommandSpec&, std::vector<base::Json> args, InvokeDone done) override {
    const std::string address = args[0].get<std::string>();
    if (address.starts_with("silent")) {
      std::unique_lock lock(mutex_);
      // Not taken back when the call goes on, so waiting() is the number of connects ever held,
      // not of those inside now.
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    // The lock ended with the block above, so answers go out without it and connects to peers that
    // do answer never need it.
    done(InvokeResult{true, base::dump_json(base::Json(address))});
  }
  // Gives up after 10 seconds and says so, which lets the test fail with words of its own.
  bool wait_waiting(int calls) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= calls; });
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// Peers that take the connection and never answer hold only the connects to
// themselves: connects to other peers go on, each peer is bounded on its
// own, and all of them together too, so that their threads are bounded.
TEST_F(DispatcherTest, SilentFilePeersHoldOnlyTheirOwnConnects) {
  auto peers = std::make_shared<FilePeersOwner>();
  dispatcher.set_owner(Owner::Files, peers);
  // Whatever fails, the waiting calls end before the dispatcher goes.
  struct ReleaseAtEnd {
    FilePeersOwner& peers;
    // A failed ASSERT leaves the test early. This destructor still runs then, ahead of the
    // fixture's dispatcher, so its workers are let go and can be joined.
    ~ReleaseAtEnd() { peers.release(); }
  } release_at_end{*peers};
  const CommandSpec& spec = *find_command("peer_connect");
  const auto args = [](const std::string& address) { return R"({"address":")" + address + R"(","token":"t"})"; };
  std::atomic<int> answered{0};
  const auto count = [&](InvokeResult) { ++answered; };
  const auto connect_now = [&](const std::string& address) {
    return answer_within(dispatcher, "peer_connect", args(address), std::chrono::seconds(5));
  };

  // Four silent peers, each with as many connects as it may hold.
  int held = 0;
  // At 4 connects per address, the number the table test expects, this makes 16 held connects in
  // four full lanes.
  for (int peer = 1; peer <= 4; ++peer)
    for (std::size_t i = 0; i < spec.running; ++i, ++held)
      EXPECT_TRUE(dispatcher.invoke(CallContext{}, "peer_connect", args("silent-" + std::to_string(peer)), count));
  ASSERT_TRUE(peers->wait_waiting(held)) << "a connect to a silent peer did not get to wait";
  // The same callback would count a refusal, so zero means that all of them were accepted and are
  // still waiting.
  EXPECT_EQ(answered.load(), 0) << "a connect to a silent peer was refused";

  struct Case {
    std::string address;
    std::optional<std::string_view> refused;  // answered at once with this error
  };
  // The first two go to addresses with nothing waiting and must get through. The third goes to a
  // lane that is full.
  const Case cases[] = {
      {"127.0.0.1:4000", {}},
      {"loopback", {}},
      {"silent-1", kTooManyRunningText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto r = connect_now(c.address);
    ASSERT_TRUE(r.has_value()) << "waited behind the silent peers";
    if (c.refused) {
      EXPECT_EQ(*r, err(std::string(*c.refused)));
    } else {
      EXPECT_EQ(*r, ok(base::dump_json(base::Json(c.address))));
    }
  }

  // More silent peers, up to the bound of all connects together: past it,
  // even a new peer is refused at once. The connects just answered count
  // until their workers have ended, a moment after their answers: one
  // refused meanwhile is asked again.
  std::atomic<int> refused{0};
  // Gets one more connect to wait, trying again for up to 10 seconds. It relies on held being the
  // number waiting before the call: with 16 held, it is done when the owner reports 17. The caller
  // must therefore raise held after each success, and not before.
  const auto hold = [&](const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Remembered before the call, so the loop below can tell a refusal of this try from those of
      // earlier tries.
      const int refused_before = refused.load();
      EXPECT_TRUE(dispatcher.invoke(CallContext{}, "peer_connect", args(address), [&](InvokeResult r) {
        if (r.ok) {
          ++answered;
        } else {
          ++refused;
        }
      }));
      // Ends on whichever comes first: the connect is waiting, it was refused, or the time is up.
      while (peers->waiting() <= held && refused.load() == refused_before &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (peers->waiting() > held) return true;
    }
    return false;
  };
  // Starts at peer 5, since the first four are full, and opens a new address each time one has its
  // share, until the bound across all of them is reached.
  for (int peer = 5; held < static_cast<int>(spec.across); ++peer)
    for (std::size_t i = 0; i < spec.running && held < static_cast<int>(spec.across); ++i, ++held)
      ASSERT_TRUE(hold("silent-" + std::to_string(peer))) << "a connect under the bound did not get to wait";
  // This address has no connect of its own and would be answered at once, so the refusal can come
  // just from the bound on all connects together.
  const auto past = connect_now("127.0.0.1:4001");
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, err(std::string(kTooManyRunningText)));

  peers->release();
  EXPECT_TRUE(dispatcher.finish(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // Each held connect is answered once after the release. Refused tries went to their own counter,
  // and the calls through connect_now to their own callbacks, so neither adds to this.
  EXPECT_EQ(answered.load(), held);
}

TEST_F(DispatcherTest, ClosingAnswersEveryCallStillWaiting) {
  auto held = std::make_shared<BlockingOwner>();
  dispatcher.set_command_handler("support_http", held);
  dispatcher.set_owner(Owner::Clipboard, held);
  dispatcher.set_owner(Owner::Files, held);
  std::mutex mutex;
  std::vector<InvokeResult> answers;
  const auto note = [&](InvokeResult r) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(r));
  };
  // Four calls that wait in different ways: one in its command's own lane, one as a question to a
  // person, one in the lane of its peer, and one more command that waits.
  const std::pair<std::string_view, std::string_view> waiting[] = {
      {"support_http", R"({"method":"GET","path":"/v1/x"})"},
      {"files_share_ask", R"({"sessionId":"s"})"},
      {"fs_list", R"({"peer":"p","root":"r","path":""})"},
      {"files_share_code", R"({"sessionId":"s"})"},
  };
  for (const auto& [name, args] : waiting) EXPECT_TRUE(dispatcher.invoke(CallContext{}, name, args, note));
  // All four must be inside their handlers, so that closing meets running calls and not just
  // queued ones.
  held->wait_entered(4);
  // Finishing cannot succeed while the handlers are held, so it must report false when its
  // deadline passes.
  EXPECT_FALSE(dispatcher.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  dispatcher.close();
  const auto closing = err(std::string(kClosingText));
  {
    std::lock_guard lock(mutex);
    // Compared directly after close(), with no wait, so the answers must have been given by the
    // time it returns. All four are equal, so their order does not matter.
    EXPECT_EQ(answers, std::vector<InvokeResult>(4, closing));
  }
  // A wait of zero asks for the answer during invoke. support_http gets an empty object here and
  // still gets the closing text, and so does a command the dispatcher otherwise answers itself.
  for (std::string_view later : {"get_identity", "shell_incoming_allowed", "support_http"})
    EXPECT_EQ(answer_within(dispatcher, later, "{}", std::chrono::milliseconds(0)), closing) << later;

  // Now the handlers call done with a success, each for a call that closing has answered already.
  held->release();
  // Waits for those late answers to have been tried; counting earlier could miss a second one.
  EXPECT_TRUE(dispatcher.finish(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(answers.size(), 4u) << "a call was answered twice";
}

TEST_F(DispatcherTest, AWaitingCommandWithABadArgumentIsAnsweredAtOnce) {
  std::optional<InvokeResult> answer;
  dispatcher.invoke(CallContext{}, "fs_list", R"({"peer":7,"root":"r","path":"p"})",
                    [&](InvokeResult r) { answer = std::move(r); });
  // No wait here either: the arguments are checked during invoke, before the call is given to a
  // worker.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json.rfind("invalid args `peer` for command `fs_list`: ", 0), 0u) << answer->json;
}

TEST(DispatcherPoolTest, AFullQueueRefusesAtOnceAndNothingAcceptedIsLost) {
  // Atomic because refusals are counted on the calling thread and the other answers on the
  // worker's.
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  auto owner = std::make_shared<BlockingOwner>();
  {
    // One worker, two places in the queue.
    Dispatcher d(test::fake_services(std::make_shared<test::FakeEngine>()), DispatcherOptions{1, 2});
    d.set_owner(Owner::Clipboard, owner);
    auto count = [&](InvokeResult r) {
      ++answered;
      if (!r.ok) {
        EXPECT_EQ(r.json, kQueueFullText);
        ++refused;
      }
    };
    EXPECT_TRUE(d.invoke(CallContext{}, "files_share_code", R"({"sessionId":"s"})", count));
    // The first call must have left the queue for the worker before more are sent. Otherwise it
    // would take up one of the two places, and more calls would be refused than counted below.
    owner->wait_entered();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(d.invoke(CallContext{}, "files_share_code", R"({"sessionId":"s"})", count));
    // Of the five calls, two take the places in the queue and three are refused. The count is
    // exact without a wait because a refusal is given during invoke.
    EXPECT_EQ(refused.load(), 3);
    // Must come before the end of the block, where the dispatcher waits for its worker: a call
    // still held would keep it there for good.
    owner->release();
  }  // the pool finishes what it accepted before it goes
  // The first call, the two queued and the three refused make six. The dispatcher is gone by now,
  // so no answer can still be on its way.
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(refused.load(), 3);
}

}  // namespace
}  // namespace tr::ipc
