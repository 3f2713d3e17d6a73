/*
 * Sends commands through a real dispatcher as JSON text and compares the JSON that comes back,
 * with the network and the crash upload replaced by fakes. The fixture joins crash reporter, tray
 * handle and updater settings in one ShellCommands object. The last error is shared: the updater
 * writes it and the crash state reads it, so a failed update check shows in crash_get_state.
 * Uploads arrive on another thread and are therefore locked and waited for.
 */
#include "tr/shell/shell_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "shell_fakes.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::shell {
namespace {

using testing::FakeTrayBackend;
using testing::Log;

// Its error text differs from that of a missing key, so a test expecting the key error also fails
// if the updater goes to the network first.
class NoNetwork final : public UpdateHttp {
 public:
  base::Result<HttpReply, std::string> get(const std::string&, std::string_view, std::size_t) override {
    return base::Err{std::string("network is off in this test")};
  }
};

// The order of the members matters. The reporter's callbacks use the mutex, the uploads and the
// last error, so these are declared before it and destroyed after it; the dispatcher, whose
// commands hold a plain pointer to the reporter, comes last and is destroyed first.
struct CommandsFixture {
  testsupport::TempDir dir{"tr-shell-commands"};
  std::mutex mutex;
  std::vector<base::Json> uploads;  // written by the "tr-crash" thread
  std::size_t upload_count() {
    std::lock_guard lock(mutex);
    return uploads.size();
  }
  std::optional<std::string> last_error;
  CrashReporter crash{dir.path(), [this] {
                        CrashUplink u;
                        u.upload = [this](base::Json r) {
                          std::lock_guard lock(mutex);
                          uploads.push_back(std::move(r));
                        };
                        u.base_url = [] { return std::string("https://rdv.example"); };
                        // A fixed count, which the tests find again as "sent":3 in the crash
                        // state.
                        u.sent_count = [] { return std::uint64_t{3}; };
                        u.last_error = [this] { return last_error; };
                        return u;
                      }()};
  std::shared_ptr<TrayHandle> tray = std::make_shared<TrayHandle>();
  std::unique_ptr<ipc::Dispatcher> dispatcher;

  CommandsFixture() {
    ipc::Services services;
    // Dispatcher and commands share one handle, so a tray put into it later is seen by both.
    services.tray = tray;
    dispatcher = std::make_unique<ipc::Dispatcher>(services);
    ShellCommandEnv env;
    env.crash = &crash;
    env.tray = tray;
    env.updater.endpoints = {"https://rdv.example/updates/latest.json"};
    env.updater.pubkey = "";
    env.http = [] { return std::make_unique<NoNetwork>(); };
    // Returns no value, so that the environment of the machine running the tests cannot change the
    // endpoint.
    env.endpoint_env = [] { return std::optional<std::string>(); };
    env.set_last_error = [this](std::optional<std::string> e) { last_error = std::move(e); };
    dispatcher->set_owner(ipc::Owner::Shell, std::make_shared<ShellCommands>(std::move(env)));
  }

  // Turns the dispatcher's callback into a return value, whichever thread answers. A command must
  // answer exactly once: set_value throws on a second answer.
  ipc::InvokeResult call(std::string_view name, std::string_view args) {
    std::promise<ipc::InvokeResult> answer;
    auto future = answer.get_future();
    dispatcher->invoke({"main", nullptr}, name, args, [&](ipc::InvokeResult r) { answer.set_value(std::move(r)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// The steps share one fixture and depend on their order: lastError is null at first and holds the
// updater's message after the failed check.
TEST(ShellCommands, Answers) {
  CommandsFixture f;
  struct Step {
    std::string_view name, command, args;
    ipc::InvokeResult expected;
  } steps[] = {
      {"state at first start",
       "crash_get_state",
       "{}",
       {true, R"({"enabled":false,"endpoint":"https://rdv.example/v1/crash","sent":3,"lastError":null})"}},
      {"tray before it is built", "shell_tray_update", R"({"deviceId":"1","code":"2"})", {false, "tray not available"}},
      {"report while off sends nothing", "crash_report", R"({"kind":"js","message":"m"})", {true, "null"}},
      {"update check without a key",
       "update_check",
       "{}",
       {true,
        R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"off","error":"no update verification key is configured"})"}},
      {"its failure shows as the last error",
       "crash_get_state",
       "{}",
       {true,
        R"({"enabled":false,"endpoint":"https://rdv.example/v1/crash","sent":3,"lastError":"no update verification key is configured"})"}},
      {"install without a key", "update_install", "{}", {false, "no update verification key is configured"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(f.call(s.command, s.args), s.expected);
  }
  EXPECT_EQ(f.upload_count(), 0u);
}

TEST(ShellCommands, TrayUpdateAndIncomingCheckMarkReachTheBuiltTray) {
  CommandsFixture f;
  auto log = std::make_shared<Log>();
  auto backend = std::make_shared<FakeTrayBackend>(log);
  auto incoming = std::make_shared<ipc::IncomingSwitch>();
  f.tray->set(*Tray::build(backend, incoming, nullptr, nullptr));
  // Empty values are accepted as a success but change nothing on the tray, hence the empty log.
  EXPECT_EQ(f.call("shell_tray_update", R"({"deviceId":"","code":""})"), (ipc::InvokeResult{true, "null"}));
  EXPECT_TRUE(log->take().empty());
  EXPECT_EQ(f.call("shell_tray_update", R"({"deviceId":"123 456 789","code":"abc"})"),
            (ipc::InvokeResult{true, "null"}));
  EXPECT_EQ(backend->labels["id"], "ID  123 456 789");
  // Both fields are required and must be strings; otherwise the command fails instead of updating
  // half of the tray.
  EXPECT_FALSE(f.call("shell_tray_update", R"({"deviceId":"1"})").ok) << "missing code";
  EXPECT_FALSE(f.call("shell_tray_update", R"({"deviceId":1,"code":"x"})").ok) << "non-string id";
  // Drops the lines of the label update, so the next comparison sees only the check mark.
  log->take();
  EXPECT_EQ(f.call("shell_set_incoming_allowed", R"({"allowed":false})"), (ipc::InvokeResult{true, "null"}));
  EXPECT_EQ(log->take(), (std::vector<std::string>{"check incoming=false"}));
  EXPECT_EQ(f.call("shell_incoming_allowed", "{}"), (ipc::InvokeResult{true, "false"}));
  // No fixture owns this switch, so a value of false left behind would reach later tests in the
  // same process.
  ipc::incoming_switch()->set(true);  // the process-wide switch, back as every launch has it
}

TEST(ShellCommands, CrashSettingsThroughTheCommands) {
  CommandsFixture f;
  auto on = f.call("crash_set_enabled", R"({"enabled":true})");
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_TRUE(on.json.starts_with(R"({"enabled":true,)")) << on.json;
  EXPECT_EQ(f.call("crash_report", R"({"kind":"js","message":"m","stack":null})"), (ipc::InvokeResult{true, "null"}));
  // The upload happens on another thread; this waits at most 500 times 10 ms, about 5 seconds, and
  // stops as soon as one has arrived.
  for (int i = 0; i < 500 && f.upload_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.upload_count(), 1u);
  // Locked only after the last upload_count call, which takes the same non-recursive mutex and
  // would deadlock.
  std::lock_guard lock(f.mutex);
  // A null stack and a missing tag are both sent as empty strings, so the report keeps its fields.
  EXPECT_EQ(f.uploads[0]["stack"], "");
  EXPECT_EQ(f.uploads[0]["tag"], "");
}

}  // namespace
}  // namespace tr::shell
