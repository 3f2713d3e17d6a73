#include "tr/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>

#include "ipc_test_util.hpp"
#include "tr/ipc/args.hpp"

namespace tr::ipc {
namespace {

using test::call;
using test::err;
using test::ok;

// A value every argument check accepts.
base::Json valid_value(const ArgSpec& a) {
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
    case ArgType::Enum: return enum_variants(a.type_name).front();
  }
  return nullptr;
}

// A value of the wrong type, or nothing when the type takes anything.
std::optional<base::Json> wrong_value(const ArgSpec& a) {
  switch (a.type) {
    case ArgType::Text: return 5;
    case ArgType::Bool: return "yes";
    case ArgType::U8:
    case ArgType::U16:
    case ArgType::U32:
    case ArgType::U64: return -1;
    case ArgType::I64: return "1";
    case ArgType::Any: return std::nullopt;
    case ArgType::TextList: return "a";
    case ArgType::ByteList: return base::Json::array({256});
    case ArgType::Record: return "x";
    case ArgType::RecordList: return "x";
    case ArgType::Enum: return "ultra";
  }
  return std::nullopt;
}

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::FakeEngine> engine = std::make_shared<test::FakeEngine>();
  Dispatcher dispatcher{test::fake_services(engine)};
};

TEST(CommandTableTest, HoldsEveryCommandOnceWithItsModeAndOwner) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  std::map<Owner, int> per_owner;
  int sync = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "twice";
    EXPECT_GE(c.name.size(), kMinNameLength);
    EXPECT_LE(c.name.size(), kMaxNameLength);
    for (std::size_t len : {24u, 27u, 28u, 29u, 30u, 31u, 32u}) EXPECT_NE(c.name.size(), len);
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return ch == '_' || std::islower(ch); }));
    EXPECT_EQ(find_command(c.name), &c);
    std::set<std::string_view> keys;
    for (const auto& a : c.args) EXPECT_TRUE(keys.insert(a.key).second) << a.key;
    ++per_owner[c.owner];
    if (c.mode == CommandMode::Sync) ++sync;
  }
  EXPECT_EQ(sync, 106);
  EXPECT_EQ(static_cast<int>(table.size()) - sync, 50);
  const std::map<Owner, int> expected = {
      {Owner::Displays, 15}, {Owner::Engine, 27}, {Owner::Shell, 7},       {Owner::Audio, 9},
      {Owner::Gaming, 6},    {Owner::Files, 26},  {Owner::Clipboard, 5},   {Owner::Collab, 10},
      {Owner::Unattended, 7}, {Owner::Recording, 23}, {Owner::Accounts, 21},
  };
  EXPECT_EQ(per_owner, expected);
}

TEST(CommandTableTest, ModesAndArgumentsOfSomeCommands) {
  struct Case {
    std::string_view name;
    CommandMode mode;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {"connect", CommandMode::Async, {"req"}},
      {"host_status", CommandMode::Sync, {}},
      {"fs_queue", CommandMode::Sync, {"peer", "direction", "local", "root", "path", "opts"}},
      {"display_virtual_add", CommandMode::Sync, {"sessionId", "width", "height", "refreshHz"}},
      {"fleet_shell_open", CommandMode::Async, {"deviceId", "cols", "rows"}},
      {"log_video_latency", CommandMode::Sync, {"sessionId", "latency"}},
      {"devices_camera_request_permission", CommandMode::Sync, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->mode, c.mode);
    std::vector<std::string_view> keys;
    for (const auto& a : spec->args) keys.push_back(a.key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  const std::string names[] = {
      "Connect", "CONNECT", "connect ", " connect", "fs_queue_", "collab_host_surface", "get_identit",
      "abcdef",  std::string(34, 'a'), "",  "fs_queue_stat", std::string("connect\0", 8),
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto a = call(dispatcher, n, "{}");
    EXPECT_FALSE(a.handled);
    EXPECT_EQ(a.result, err("Command " + n + " not found"));
  }
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(DispatcherTest, NamesMatchWhole) {
  for (std::string_view n : {"collab_host_surfaces", "collab_host_surfaces_close", "fs_queue", "fs_queue_state",
                             "fs_queue_control"})
    EXPECT_EQ(find_command(n)->name, n);
}

// Every command, with every argument valid except one: missing, of the wrong
// type, or the whole payload raw bytes.
TEST_F(DispatcherTest, EveryCommandReadsItsArgumentsInOrder) {
  for (const auto& c : command_table()) {
    SCOPED_TRACE(std::string(c.name));
    base::Json valid = base::Json::object();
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
        EXPECT_EQ(missing.result, err("command " + std::string(c.name) + " missing required key " +
                                      std::string(a.key)));
      }
      if (auto wrong = wrong_value(a)) {
        base::Json bad = valid;
        bad[std::string(a.key)] = *wrong;
        auto r = call(dispatcher, c.name, base::dump_json(bad));
        const std::string prefix = "invalid args `" + std::string(a.key) + "` for command `" + std::string(c.name) + "`: ";
        EXPECT_FALSE(r.result.ok);
        EXPECT_EQ(r.result.json.substr(0, prefix.size()), prefix) << r.result.json;
      }
    }
    if (!c.args.empty()) {
      auto bytes = call(dispatcher, c.name, "\x89PNG");
      EXPECT_EQ(bytes.result, err("command " + std::string(c.name) + " expected a value for key " +
                                  std::string(c.args.front().key) + " but the IPC call used a bytes payload"));
    }
  }
}

TEST_F(DispatcherTest, CommandsOfAbsentOwnersSayTheyAreNotAvailable) {
  for (const auto& c : command_table()) {
    if (Dispatcher::built_in(c.name)) continue;
    SCOPED_TRACE(std::string(c.name));
    base::Json valid = base::Json::object();
    for (const auto& a : c.args) valid[std::string(a.key)] = valid_value(a);
    auto r = call(dispatcher, c.name, base::dump_json(valid));
    EXPECT_TRUE(r.handled);
    EXPECT_FALSE(r.result.ok);
    EXPECT_NE(r.result.json.find(" is not available yet: this build streams a local loopback session only."),
              std::string::npos)
        << r.result.json;
  }
  EXPECT_EQ(call(dispatcher, "audio_devices", "{}").result,
            err("Audio is not available yet: this build streams a local loopback session only."));
  EXPECT_EQ(call(dispatcher, "attach_video", R"({"sessionId":"s","onAu":7})").result,
            err("The video channel is not available yet: this build streams a local loopback session only."));
}

// An owner that answers with what it was given.
class EchoOwner final : public CommandOwner {
 public:
  void invoke(const CallContext& ctx, const CommandSpec& command, std::vector<base::Json> args,
              InvokeDone done) override {
    base::Json j = base::Json::array({std::string(command.name), ctx.window_label});
    for (auto& a : args) j.push_back(std::move(a));
    done(InvokeResult{true, base::dump_json(j)});
    done(InvokeResult{false, "a second answer is dropped"});
  }
};

TEST_F(DispatcherTest, RegisteredOwnersAnswerTheirCommands) {
  auto echo = std::make_shared<EchoOwner>();
  dispatcher.set_owner(Owner::Gaming, echo);
  dispatcher.set_command_handler("attach_video", echo);
  int answers = 0;
  CallContext ctx{"viewer-s-1", {}};
  dispatcher.invoke(ctx, "gaming_stop", "{}", [&](InvokeResult r) {
    ++answers;
    EXPECT_EQ(r, ok(R"(["gaming_stop","viewer-s-1"])"));
  });
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(call(dispatcher, "gaming_bench", R"({"rateHz":60})").result, ok(R"(["gaming_bench","main",null,60])"));
  EXPECT_EQ(call(dispatcher, "attach_video", R"({"sessionId":"s","onAu":3})").result,
            ok(R"(["attach_video","main","s",3])"));
  // Commands this layer answers itself stay its own.
  dispatcher.set_owner(Owner::Engine, echo);
  EXPECT_EQ(call(dispatcher, "shell_incoming_allowed", "{}").result, ok("true"));
}

class ThrowingOwner final : public CommandOwner {
 public:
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
    testing::internal::CaptureStderr();
    dispatcher.invoke(CallContext{}, c.name, base::dump_json(valid), [&](InvokeResult) { answered = true; });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answered) << c.name;
  }
}

TEST_F(DispatcherTest, AsynchronousCommandMissingAnArgumentIsStillHandled) {
  auto a = call(dispatcher, "end_session", "{}");
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.result, err("command end_session missing required key sessionId"));
  EXPECT_TRUE(engine->calls().empty());
}

// Holds the worker inside the first call until released.
class BlockingOwner final : public CommandOwner {
 public:
  void invoke(const CallContext&, const CommandSpec&, std::vector<base::Json>, InvokeDone done) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    done(InvokeResult{true, "null"});
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

TEST(DispatcherPoolTest, AFullQueueRefusesAtOnceAndNothingAcceptedIsLost) {
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  auto owner = std::make_shared<BlockingOwner>();
  {
    // One worker, two places in the queue.
    Dispatcher d(test::fake_services(std::make_shared<test::FakeEngine>()), DispatcherOptions{1, 2});
    d.set_owner(Owner::Gaming, owner);
    auto count = [&](InvokeResult r) {
      ++answered;
      if (!r.ok) {
        EXPECT_EQ(r.json, kQueueFullText);
        ++refused;
      }
    };
    EXPECT_TRUE(d.invoke(CallContext{}, "gaming_status", "{}", count));
    owner->wait_entered();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(d.invoke(CallContext{}, "gaming_status", "{}", count));
    EXPECT_EQ(refused.load(), 3);
    owner->release();
  }  // the pool finishes what it accepted before it goes
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(refused.load(), 3);
}

}  // namespace
}  // namespace tr::ipc
