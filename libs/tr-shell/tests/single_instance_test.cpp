#include "tr/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "tr/testsupport/scoped.hpp"

namespace tr::shell {
namespace {

TEST(InstanceMessage, RoundTripAndStrictReading) {
  const InstanceMessage m{{"tovak-remote", "tovak:x", "\xC3\xA9\n"}, "/home/u"};
  auto back = decode_instance_message(encode_instance_message(m));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);

  struct Case {
    std::string_view name, text;
  } refused[] = {
      {"not JSON", "args"},
      {"array", R"([[],""])"},
      {"missing cwd", R"({"args":[]})"},
      {"extra field", R"({"args":[],"cwd":"/","x":1})"},
      {"args not strings", R"({"args":[1],"cwd":"/"})"},
      {"cwd not a string", R"({"args":[],"cwd":1})"},
      {"duplicate key", R"({"args":[],"cwd":"/","cwd":"/"})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_instance_message(c.text).ok());
  }
  EXPECT_FALSE(decode_instance_message(std::string(kMaxInstanceMessageBytes + 1, ' ')).ok());
}

struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<InstanceMessage> messages;
  void add(InstanceMessage m) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
};

TEST(SingleInstance, SecondStartForwardsItsMessageToTheFirst) {
  testsupport::TempDir dir("tr-instance");
  Received got;
  auto first = start_single_instance(dir.path(), {{"a"}, "/"}, [&](InstanceMessage m) { got.add(std::move(m)); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->server);
  EXPECT_FALSE(first->forwarded);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kInstanceSocketName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is the user's alone";

  const InstanceMessage second{{"tovak-remote", "tovak:join"}, "/tmp"};
  auto forwarded = start_single_instance(dir.path(), second, nullptr);
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  EXPECT_TRUE(forwarded->forwarded);
  EXPECT_FALSE(forwarded->server);
  // Delivered before the second start returned: the first confirmed after reading.
  std::unique_lock lock(got.mutex);
  ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.messages.empty(); }));
  EXPECT_EQ(got.messages.front(), second);
}

// A program without a window answers a later launch with its page's
// address, the only way into it; one with a window (no address set), or
// whose address would break its line or is no printable text, tells none.
TEST(SingleInstance, AProgramWithoutAWindowTellsALaterLaunchWhereItsPageIs) {
  testsupport::TempDir dir("tr-instance");
  auto first = start_single_instance(dir.path(), {{"a"}, "/"}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string address = "http://127.0.0.1:4242/index.html#k=" + std::string(300, 'k');
  struct Case {
    std::string_view name;
    std::string set;
    std::string told;
  } cases[] = {
      {"a window's program", "", ""},
      {"without a window", address, address},
      {"an address with a line break", "http://127.0.0.1:1/\npage x", ""},
      {"a terminal's control characters", "http://127.0.0.1:1/\x1b]0;x\x07", ""},
      {"the address taken back", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->server->set_page_address(c.set);
    auto second = start_single_instance(dir.path(), {{"b"}, "/"}, nullptr);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(second->forwarded);
    EXPECT_EQ(second->page_address, c.told);
  }
}

// The host service agent and the person's program run side by side; a later
// launch of either role reaches the running program of its own role only.
TEST(SingleInstance, TheWindowAndTheHostAgentAreSeparateInstances) {
  testsupport::TempDir dir("tr-instance");
  Received window_got, agent_got;
  auto agent = start_single_instance(
      dir.path(), {{"agent"}, "/"}, [&](InstanceMessage m) { agent_got.add(std::move(m)); }, InstanceRole::HostAgent);
  ASSERT_TRUE(agent.ok()) << agent.error();
  ASSERT_TRUE(agent->server) << "an agent starts whatever else runs";
  auto window = start_single_instance(
      dir.path(), {{"window"}, "/"}, [&](InstanceMessage m) { window_got.add(std::move(m)); }, InstanceRole::Window);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_TRUE(window->server) << "the window opens beside a running agent";
  for (auto files : {instance_files(InstanceRole::Window), instance_files(InstanceRole::HostAgent)})
    EXPECT_TRUE(std::filesystem::exists(dir.path() / files.socket)) << files.socket;

  const struct {
    InstanceRole role;
    InstanceMessage message;
    Received* reaches;
  } later[] = {
      {InstanceRole::Window, {{"tovak-remote", "tovak:join"}, "/w"}, &window_got},
      {InstanceRole::HostAgent, {{"tr-host-service", "agent"}, "/a"}, &agent_got},
  };
  for (const auto& l : later) {
    auto start = start_single_instance(dir.path(), l.message, nullptr, l.role);
    ASSERT_TRUE(start.ok()) << start.error();
    EXPECT_TRUE(start->forwarded);
    EXPECT_FALSE(start->server);
    std::unique_lock lock(l.reaches->mutex);
    ASSERT_TRUE(l.reaches->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !l.reaches->messages.empty(); }));
    EXPECT_EQ(l.reaches->messages, std::vector<InstanceMessage>{l.message});
  }
  // Each got its own launch and nothing of the other role's.
  std::lock_guard w(window_got.mutex);
  std::lock_guard a(agent_got.mutex);
  EXPECT_EQ(window_got.messages.size(), 1u);
  EXPECT_EQ(agent_got.messages.size(), 1u);
}

TEST(SingleInstance, ASocketLeftByADeadProgramIsReplacedAndRemovedAtTheEnd) {
  testsupport::TempDir dir("tr-instance");
  const auto path = dir.path() / kInstanceSocketName;
  {
    // Bound and closed: the file stays, nobody listens.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    auto start = start_single_instance(dir.path(), {}, nullptr);
    ASSERT_TRUE(start.ok()) << start.error();
    ASSERT_TRUE(start->server);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A launch that meets a program on its way out does not hand itself to it:
// it waits for that program to be gone and becomes the first itself.
TEST(SingleInstance, ALaunchDuringAStopWaitsForTheClosingProgramAndStartsItself) {
  testsupport::TempDir dir("tr-instance");
  Received closing_got;
  auto first =
      start_single_instance(dir.path(), {{"a"}, "/"}, [&](InstanceMessage m) { closing_got.add(std::move(m)); });
  ASSERT_TRUE(first.ok()) << first.error();
  first->server->set_closing();

  Received relaunch_got;
  auto relaunch = std::async(std::launch::async, [&] {
    return start_single_instance(dir.path(), {{"tovak-remote"}, "/r"},
                                 [&](InstanceMessage m) { relaunch_got.add(std::move(m)); });
  });
  EXPECT_EQ(relaunch.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the relaunch did not wait for the closing program";
  first->server.reset();  // the closing program is gone
  ASSERT_EQ(relaunch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto started = relaunch.get();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(started->forwarded);
  ASSERT_TRUE(started->server) << "the relaunch is the program now";
  {
    std::lock_guard lock(closing_got.mutex);
    EXPECT_TRUE(closing_got.messages.empty()) << "the closing program was handed the launch";
  }
  // And a launch after it reaches it.
  auto later = start_single_instance(dir.path(), {{"tovak:join"}, "/"}, nullptr);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(later->forwarded);
  std::unique_lock lock(relaunch_got.mutex);
  EXPECT_TRUE(relaunch_got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !relaunch_got.messages.empty(); }));
}

// A program that closes its socket with a launch still in its queue (its
// listener gone before it took the launch) resets that launch's connection:
// the launch waits for it to end and starts itself, as during a stop.
TEST(SingleInstance, ALaunchQueuedAtAProgramThatGoesStartsItself) {
  testsupport::TempDir dir("tr-instance");
  const auto path = dir.path() / kInstanceSocketName;
  // The going program: its lock held, a listener that never takes a launch.
  int lock_fd = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  auto relaunch = std::async(std::launch::async, [&] {
    return start_single_instance(dir.path(), {{"a"}, "/"}, nullptr);
  });
  // The launch waits in the listener's queue; then the program goes.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(listener);
  ::close(lock_fd);

  ASSERT_EQ(relaunch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto started = relaunch.get();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(started->forwarded);
  EXPECT_TRUE(started->server);
}

TEST(SingleInstance, AFolderThatCannotBeUsedIsAnError) {
  auto start = start_single_instance("/nonexistent/tr-instance", {}, nullptr);
  ASSERT_FALSE(start.ok());
  EXPECT_NE(start.error().find("instance lock"), std::string::npos) << start.error();
}

}  // namespace
}  // namespace tr::shell
