// A fleet shell session end to end: the stand-in service relays the pipe to a
// real /bin/sh in a pseudo-terminal, as a fleet device would.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tr/accounts/fleet_shell.hpp"
#include "tr/test/acct_test_service.hpp"

namespace tr::accounts {
namespace {

using base::Json;

// What the page would show, filled by the emit callback and read by the test. The mutex guards
// screen and end, and each change is announced through cv.
struct Terminal {
  std::mutex mutex;
  std::condition_variable cv;
  std::string screen;
  std::optional<Json> end;

  // Gives up after 20 seconds and returns false. The predicate runs with the mutex held, so it may
  // read the fields but must not lock the mutex itself.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return pred(); });
  }
};

TEST(FleetShellE2E, KeystrokesReachTheShellAndItsOutputAndExitReachThePage) {
  test::AcctTestService service;
  ASSERT_TRUE(service.start());
  service.set_recv_hold(std::chrono::milliseconds(2000));
  auto term = std::make_shared<Terminal>();
  FleetShellConfig config;
  config.base = service.base_url();
  config.read_token = [] { return std::string("tfm_fleet/member_1"); };
  // The callback owns a share of the Terminal, so an event that arrives late still finds it alive.
  // A payload without "data" is an exit or an error and is kept whole as the end.
  config.emit = [term](const std::string&, const Json& payload) {
    std::lock_guard lock(term->mutex);
    if (payload.contains("data")) {
      for (const auto& b : payload["data"]) term->screen.push_back(static_cast<char>(b.get<int>()));
    } else {
      term->end = payload;
    }
    term->cv.notify_all();
  };
  FleetShellState state;

  auto id = fleet_shell_open(state, config, 7, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  // The ASSERT leaves only this lambda; the test itself goes on after a failed write.
  auto type = [&](std::string_view keys) {
    ASSERT_TRUE(fleet_shell_write(state, config, *id, base::as_bytes(keys)).ok());
  };

  // The quotes keep the echoed command line from matching: only the output does.
  type("echo hel''lo-from-fleet\n");
  EXPECT_TRUE(term->wait([&] { return term->screen.find("hello-from-fleet") != std::string::npos; })) << term->screen;

  // The call takes columns, then rows, while stty prints rows first, so 101 by 33 shows up as "33
  // 101".
  ASSERT_TRUE(fleet_shell_resize(state, config, *id, 101, 33).ok());
  type("stty size\n");
  EXPECT_TRUE(term->wait([&] { return term->screen.find("33 101") != std::string::npos; })) << term->screen;

  type("exit 3\n");
  ASSERT_TRUE(term->wait([&] { return term->end.has_value(); })) << term->screen;
  EXPECT_EQ(*term->end, Json({{"exit", 3}}));
  // The exit ends the reader but does not remove the entry, so the shell can still be found until
  // it is closed.
  auto shell = state.find(*id);
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->wait_reader_done(std::chrono::seconds(10)));

  fleet_shell_close(state, config, *id);
  EXPECT_TRUE(service.pipe_closed(*id));
}

TEST(FleetShellE2E, ClosingWhileTheReaderWaitsEndsIt) {
  test::AcctTestService service;
  ASSERT_TRUE(service.start());
  service.set_recv_hold(std::chrono::milliseconds(300));
  FleetShellConfig config;
  config.base = service.base_url();
  config.read_token = [] { return std::string("tfm_fleet/member_1"); };
  config.emit = [](const std::string&, const Json&) {};
  FleetShellState state;
  auto id = fleet_shell_open(state, config, 7, 80, 24);
  ASSERT_TRUE(id.ok()) << id.error();
  // Closing removes the entry from the state, so the shell is fetched first to have something to
  // wait on afterwards.
  auto shell = state.find(*id);
  fleet_shell_close(state, config, *id);
  EXPECT_TRUE(shell->wait_reader_done(std::chrono::seconds(10)));
  EXPECT_FALSE(state.find(*id));
}

}  // namespace
}  // namespace tr::accounts
