// The real program's bridge under what a hostile page (through the user's
// browser) or another local process sends it: refused requests cost the
// program no memory, idle connections past its descriptors do not lock the
// page out, and it keeps answering.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client_util.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/spawned_program.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(TR_BINARY_DIR) + "/src/tovak-remote";

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Resets the peak resident size, so VmHWM tells what happened from here on.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The program, started headless with a home of its own, and its bridge's
// address and key as it prints them.
class BridgeUnderAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path runtime = home_.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    program_ = std::make_unique<testsupport::SpawnedProgram>(
        std::vector<std::string>{kProgram, "--headless"},
        testsupport::SpawnedProgram::Environment{
            {"HOME=" + home_.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
             "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
             "XDG_DATA_HOME=" + (home_.path() / "data").string(), "TR_RDV=off", "TR_RDV_URL=http://127.0.0.1:9"},
            {"DISPLAY", "WAYLAND_DISPLAY"}});
    std::string url;
    while (auto l = program_->line()) {
      if (l->starts_with("http://127.0.0.1:")) {
        url = *l;
        break;
      }
    }
    ASSERT_FALSE(url.empty()) << "the program printed no address";
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
    const auto k = url.find("#k=") + 3;
    key_ = percent_decoded(url.substr(k, url.find('&', k) - k));
  }
  pid_t pid() const { return program_->pid(); }
  // Descriptors enough for this process to attack with.
  static void raise_own_descriptors() {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  // The page and a command call are answered.
  void still_answers() {
    EXPECT_EQ(testing::http_request(port_, "GET", "/index.html").status, 200);
    const testing::Headers keyed = {{"X-TR-Key", key_}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
    auto r = testing::http_request(port_, "POST", "/invoke", keyed, R"({"cmd":"deep_link_take"})");
    EXPECT_EQ(r.body, R"({"ok":true,"value":[]})");
  }

  testsupport::TempDir home_{"tr-app-hostile"};
  std::unique_ptr<testsupport::SpawnedProgram> program_;
  std::uint16_t port_ = 0;
  std::string key_;
};

TEST_F(BridgeUnderAttack, RefusedRequestsCostNoMemoryAndTheProgramKeepsAnswering) {
  const std::uint16_t port = port_;
  const testsupport::SpawnedProgram& program = *program_;
  still_answers();
  const std::uint64_t before_kib = status_kib(program.pid(), "VmRSS");
  reset_peak(program.pid());

  const std::string p = std::to_string(port);
  const std::string own = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  constexpr std::uint64_t kBuffered = 16u << 20;  // far more than loopback buffers take
  constexpr int kBudgetMs = 5000;
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t body;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"1 GiB chunked call from a foreign origin",
       "POST /invoke HTTP/1.1\r\n" + own + "Origin: http://evil.example\r\n" + json, 1u << 30, true, 403},
      {"300 MB chunked with a rebinding Host", "POST /invoke HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + json,
       300'000'000, true, 403},
      {"200 MiB announced without a key",
       "POST /invoke HTTP/1.1\r\n" + own + json + "X-TR-Window: main\r\nContent-Length: 209715200\r\n", 200u << 20,
       false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::stream_request(port, c.head, c.body, c.chunked, kBudgetMs);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.body_sent, kBuffered);
  }

  // Four at once, as no-cors fetches from a page on another port send them.
  {
    std::vector<testing::StreamedRequest> results(4);
    std::vector<std::thread> senders;
    for (auto& result : results) {
      senders.emplace_back([&] {
        result = testing::stream_request(port,
                                         "POST /invoke HTTP/1.1\r\n" + own +
                                             "Origin: http://127.0.0.1:9\r\nContent-Type: text/plain;charset=UTF-8\r\n"
                                             "Content-Length: 400000000\r\n",
                                         400'000'000, false, kBudgetMs);
      });
    }
    for (auto& s : senders) s.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.status, 403);
      EXPECT_LT(r.body_sent, kBuffered);
    }
  }

  // A socket that piles continuation frames onto one message before its key.
  {
    testing::WsClient ws(port, "/bridge", {{"Origin", "http://127.0.0.1:" + p}});
    ASSERT_EQ(ws.status(), 101);
    const std::string piece(60 * 1024, 'x');
    std::uint64_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBudgetMs);
    for (bool first = true; sent < 105'000'000 && std::chrono::steady_clock::now() < until; first = false) {
      if (!ws.send_frame(first ? 1 : 0, false, piece)) break;
      sent += piece.size();
    }
    EXPECT_LT(sent, kBuffered);
    EXPECT_TRUE(ws.closed_by_server(1000));
  }

  const std::uint64_t peak_kib = std::max(status_kib(program.pid(), "VmHWM"), status_kib(program.pid(), "VmRSS"));
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 16u * 1024) << "resident KiB before " << before_kib;
  still_answers();
}

// Descriptors the process `pid` has open.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// A connection to the program begun without waiting for it to be accepted.
int begin_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Any local process may open connections and send nothing. The program is
// left few descriptors, so that they run out: the page still gets answers
// while the connections are held, and once they close.
TEST_F(BridgeUnderAttack, IdleConnectionsPastTheDescriptorLimitNeverLockThePageOut) {
  constexpr int kConnections = 1100;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_cur < kConnections + 200) {
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  ASSERT_GE(mine.rlim_cur, static_cast<rlim_t>(kConnections + 200)) << "this test needs the descriptors to attack with";
  still_answers();
  // Room for 40 more than the program holds now: fewer than it lets wait
  // without the key, so the descriptors run out first.
  rlimit lowered{open_descriptors(pid()) + 40, 0}, old{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  lowered.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<int> idle;
  for (int i = 0; i < kConnections; ++i) idle.push_back(begin_connection(port_));
  // Near the limit: a shortage lets half the waiting connections go at once,
  // and their descriptors come straight back, so the count is watched until
  // it has come near (on a busy machine the connections arrive slowly).
  std::size_t most = 0;
  const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (most + 12 < lowered.rlim_cur && std::chrono::steady_clock::now() < watch_until) {
    most = std::max(most, open_descriptors(pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(most + 12, lowered.rlim_cur) << "the attack never brought the program near its descriptor limit";
  still_answers();

  for (int fd : idle) ::close(fd);
  // Whatever it still holds of them it lets go; then it answers as before.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing::http_request(port_, "GET", "/index.html").status != 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  still_answers();
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &old, nullptr), 0);
}

// The descriptors of the program come back to within a few of where they were.
bool descriptors_back(pid_t pid, std::size_t start) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_descriptors(pid) > start + 4) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Ordinary page use: requests on connections of their own that the client
// then closes, kept alive or not, for the page's files and for keyed calls.
// Every connection's descriptor comes back however it ended, so a program
// left few descriptors serves thousands of them and keeps answering.
TEST_F(BridgeUnderAttack, EveryEndedConnectionGivesItsDescriptorBack) {
  still_answers();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{256, old.rlim_max};
  ASSERT_LT(open_descriptors(pid()) + 64, low.rlim_cur) << "the program holds too many descriptors to test with 256";
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t start = open_descriptors(pid());

  const testing::Headers keyed = {{"X-TR-Key", key_}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  const std::string call = R"({"cmd":"deep_link_take"})";
  const std::uint16_t port = port_;
  struct Case {
    const char* name;
    std::function<testing::HttpResponse()> send;
  };
  const Case cases[] = {
      {"page file, kept alive", [&] { return testing::http_request_kept_alive(port, "GET", "/index.html"); }},
      {"keyed call, kept alive",
       [&] { return testing::http_request_kept_alive(port, "POST", "/invoke", keyed, call); }},
      {"page file, Connection: close", [&] { return testing::http_request(port, "GET", "/index.html"); }},
      {"keyed call, Connection: close", [&] { return testing::http_request(port, "POST", "/invoke", keyed, call); }},
  };
  constexpr int kEach = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Said in the answer, or a browser keeps the connection for its next
    // request and loses that request to the close.
    EXPECT_EQ(c.send().header("Connection"), "close");
    int failed = 0;
    for (int i = 0; i < kEach; ++i) failed += c.send().status != 200;
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(descriptors_back(pid(), start))
        << "descriptors at the start " << start << ", now " << open_descriptors(pid());
  }
  still_answers();
  ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &old, nullptr), 0);
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The status of the answer on `fd` (0: none within the wait).
int answer_status(int fd) {
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.size() >= 12 ? std::atoi(got.c_str() + 9) : 0;
}

// Any local process may open connections as fast as it can and send nothing:
// those make room for each other, and the page's own requests go on being
// answered.
TEST_F(BridgeUnderAttack, SilentConnectionsNeverCostThePageItsRequests) {
  ASSERT_NO_FATAL_FAILURE(raise_own_descriptors());
  still_answers();

  // A request whose head is half sent buys no place: once the program has
  // read what came, it is the oldest connection owing bytes, so the first
  // newcomer past the limit closes it, with an answer that says why.
  const int sending = testing::connect_loopback(port_);
  ASSERT_GE(sending, 0);
  ASSERT_TRUE(send_text(sending, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(testing::connect_loopback(port_));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)send_text(sending, "Connection: close\r\n\r\n");
  EXPECT_EQ(answer_status(sending), 503) << "an unfinished request kept its place";
  ::close(sending);
  for (int fd : silent)
    if (fd >= 0) ::close(fd);

  // Four threads opening silent connections without pause, each holding its
  // last hundred, while the page asks for its files and makes keyed calls.
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      std::deque<int> held;
      while (!stop.load()) {
        const int fd = testing::connect_loopback(port_);
        if (fd < 0) continue;
        held.push_back(fd);
        if (held.size() > 100) {
          ::close(held.front());
          held.pop_front();
        }
      }
      for (int fd : held) ::close(fd);
    });
  }
  const testing::Headers keyed = {{"X-TR-Key", key_}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  int asked = 0, failed = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
       std::chrono::steady_clock::now() < until; ++asked) {
    const auto r = asked % 2 == 0 ? testing::http_request_kept_alive(port_, "GET", "/index.html")
                                  : testing::http_request_kept_alive(port_, "POST", "/invoke", keyed,
                                                                     R"({"cmd":"deep_link_take"})");
    failed += r.status != 200;
  }
  stop = true;
  for (auto& t : flood) t.join();
  std::printf("page requests during the flood: %d, failed %d\n", asked, failed);
  EXPECT_EQ(failed, 0) << "of " << asked << " page requests";
  still_answers();
}

// Connections that hold requests which never arrive whole, kept at `count`:
// each sends `opening` at once, then one byte of `drip` (over and over)
// every `drip_every`, and is opened again as soon as the program closes it.
class HeldRequests {
 public:
  HeldRequests(std::uint16_t port, int count, std::string opening, std::string drip,
               std::chrono::milliseconds drip_every)
      : port_(port), count_(count), opening_(std::move(opening)), drip_(std::move(drip)), drip_every_(drip_every) {
    thread_ = std::thread([this] { run(); });
  }
  ~HeldRequests() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_.load(); }

 private:
  struct Held {
    int fd;
    std::size_t dripped;
  };
  int open_one() {
    const int fd = testing::connect_loopback(port_);
    if (fd >= 0 && !send_text(fd, opening_)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<Held> held;
    auto next_drip = std::chrono::steady_clock::now() + drip_every_;
    while (!stop_) {
      while (static_cast<int>(held.size()) < count_ && !stop_) {
        const int fd = open_one();
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        held.push_back({fd, 0});
      }
      // Whatever the program closed is opened again.
      std::vector<pollfd> polls;
      for (const auto& h : held) polls.push_back({h.fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 20);
      for (std::size_t i = polls.size(); i-- > 0;) {
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ::close(held[i].fd);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        ++reopened_;
      }
      if (!drip_.empty() && std::chrono::steady_clock::now() >= next_drip) {
        for (auto& h : held) {
          (void)send_text(h.fd, std::string(1, drip_[h.dripped++ % drip_.size()]));
        }
        next_drip += drip_every_;
      }
    }
    for (const auto& h : held) ::close(h.fd);
  }

  const std::uint16_t port_;
  const int count_;
  const std::string opening_;
  const std::string drip_;
  const std::chrono::milliseconds drip_every_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// Any local process may begin requests and never finish them: heads that
// announce a body which never comes, or heads sent a byte at a time. Each
// must arrive whole in time, and an unfinished one without the key makes
// room for a newcomer, so the page's own requests (its files and keyed
// calls, each on a connection of its own, as the page makes them) go on
// being answered.
TEST_F(BridgeUnderAttack, RequestsThatNeverArriveWholeNeverLockThePageOut) {
  ASSERT_NO_FATAL_FAILURE(raise_own_descriptors());
  still_answers();
  const std::size_t start = open_descriptors(pid());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    int connections;
    std::string opening;
    std::string drip;
  };
  const Case cases[] = {
      {"64 heads announcing a body that never comes", 64,
       "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", ""},
      {"70 heads sent a byte every 5 s", 70, "GET /index.html HTTP/1.1\r\n" + host, "X-Slow: never-ending\r\n"},
  };
  const testing::Headers keyed = {{"X-TR-Key", key_}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRequests attack(port_, c.connections, c.opening, c.drip, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Long enough for the attack's connections to meet the deadlines too.
    int asked = 0, failed = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(14);
         std::chrono::steady_clock::now() < until; ++asked) {
      const auto r = asked % 2 == 0
                         ? testing::http_request(port_, "GET", "/index.html", {}, {}, 5000)
                         : testing::http_request(port_, "POST", "/invoke", keyed, R"({"cmd":"deep_link_take"})", 5000);
      failed += r.status != 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("%s: page requests %d, failed %d; attack connections closed by the program %d\n", c.name, asked, failed,
                attack.reopened());
    EXPECT_LE(failed * 50, asked) << "fewer than 98 % of " << asked << " page requests were answered";
  }
  EXPECT_TRUE(descriptors_back(pid(), start))
      << "descriptors at the start " << start << ", now " << open_descriptors(pid());
  still_answers();
}

// CPU time (user and system) the thread `tid` of `pid` has used, in clock ticks.
std::uint64_t thread_ticks(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// Connections kept at `count`, each sending a request head that announces
// a body and then that body's bytes as fast as the program takes them,
// opened again as soon as the program closes them.
class StreamedBodies {
 public:
  StreamedBodies(std::uint16_t port, int count, std::string head) : port_(port), count_(count), head_(std::move(head)) {
    thread_ = std::thread([this] { run(); });
  }
  ~StreamedBodies() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_.load(); }
  std::uint64_t body_sent() const { return body_sent_.load(); }

 private:
  struct Conn {
    int fd;
    std::size_t head_sent;
  };
  void run() {
    const std::string zeros(64 * 1024, '\0');
    std::vector<Conn> conns;
    while (!stop_) {
      while (static_cast<int>(conns.size()) < count_) {
        const int fd = begin_connection(port_);
        if (fd < 0) break;
        conns.push_back({fd, 0});
      }
      std::vector<pollfd> polls;
      for (const auto& c : conns) polls.push_back({c.fd, POLLIN | POLLOUT, 0});
      if (::poll(polls.data(), polls.size(), 20) < 0) continue;
      for (std::size_t i = polls.size(); i-- > 0;) {
        Conn& c = conns[i];
        // An answer, or the end: the program is done with this one.
        bool ended = (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (!ended && (polls[i].revents & POLLOUT) != 0) {
          ssize_t n = 0;
          if (c.head_sent < head_.size()) {
            n = ::send(c.fd, head_.data() + c.head_sent, head_.size() - c.head_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) c.head_sent += static_cast<std::size_t>(n);
          } else {
            n = ::send(c.fd, zeros.data(), zeros.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) body_sent_ += static_cast<std::uint64_t>(n);
          }
          ended = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        }
        if (!ended) continue;
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
        ++reopened_;
      }
    }
    for (const auto& c : conns) ::close(c.fd);
  }

  const std::uint16_t port_;
  const int count_;
  const std::string head_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::atomic<std::uint64_t> body_sent_{0};
  std::thread thread_;
};

// Any local process may send the page's requests with a body that nobody
// reads, as fast as the program takes it, and open the connection again
// whenever it is closed. Such a body is never read: the program answers at
// the head and closes, so an attack connection costs its main thread no
// more than a page request does, and the page's own requests (its files and
// keyed calls) are answered in time.
TEST_F(BridgeUnderAttack, BodiesNobodyReadsCostThePageNothing) {
  ASSERT_NO_FATAL_FAILURE(raise_own_descriptors());
  still_answers();
  const std::size_t start = open_descriptors(pid());
  const double tick_s = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // The reference: what one page request costs the main thread here.
  constexpr int kReference = 300;
  const std::uint64_t reference_before = thread_ticks(pid(), pid());
  for (int i = 0; i < kReference; ++i) ASSERT_EQ(testing::http_request(port_, "GET", "/index.html").status, 200);
  const double per_request_s = static_cast<double>(thread_ticks(pid(), pid()) - reference_before) * tick_s / kReference;

  const std::string head =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 134217728\r\n\r\n";
  const testing::Headers keyed = {{"X-TR-Key", key_}, {"X-TR-Window", "main"}, {"Content-Type", "application/json"}};
  int asked = 0, late = 0, reopened = 0;
  std::uint64_t ticks = 0, body_sent = 0;
  std::chrono::steady_clock::duration measured{};
  {
    StreamedBodies attack(port_, 140, head);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t ticks_before = thread_ticks(pid(), pid());
    const int reopened_before = attack.reopened();
    const auto began = std::chrono::steady_clock::now();
    for (const auto until = began + std::chrono::seconds(10); std::chrono::steady_clock::now() < until; ++asked) {
      const auto sent = std::chrono::steady_clock::now();
      const auto r = asked % 2 == 0
                         ? testing::http_request(port_, "GET", "/index.html", {}, {}, 5000)
                         : testing::http_request(port_, "POST", "/invoke", keyed, R"({"cmd":"get_identity"})", 5000);
      late += r.status != 200 || std::chrono::steady_clock::now() - sent > std::chrono::seconds(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ticks = thread_ticks(pid(), pid()) - ticks_before;
    measured = std::chrono::steady_clock::now() - began;
    reopened = attack.reopened() - reopened_before;
    body_sent = attack.body_sent();
  }
  const double busy_s = static_cast<double>(ticks) * tick_s;
  const double share = busy_s / std::chrono::duration<double>(measured).count();
  // The attack's connections and the page's requests, each at least one.
  const double per_connection_s = busy_s / std::max(1, reopened + asked);
  std::printf(
      "140 connections streaming bodies: page requests %d, not answered within 5 s %d; the program's main "
      "thread busy %.0f %% of a core, %.2f ms per connection (a page request alone: %.2f ms); the attack "
      "reopened %d connections and sent %.1f MiB of body\n",
      asked, late, 100 * share, 1000 * per_connection_s, 1000 * per_request_s, reopened,
      static_cast<double>(body_sent) / (1 << 20));
  EXPECT_LE(late * 50, asked) << "fewer than 98 % of " << asked << " page requests were answered within 5 s";
  EXPECT_LT(per_connection_s, 3 * per_request_s) << "the main thread spent its time on the attack's bodies";
  EXPECT_TRUE(descriptors_back(pid(), start))
      << "descriptors at the start " << start << ", now " << open_descriptors(pid());
  still_answers();
}

// A head may announce a body in many forms; wherever no body is taken (the
// page's files, its WebSocket, a call without the key) or the form is not a
// plain length, the request is answered at its head and none of its body is
// read. A keyed call takes chunks, or a length of digits within the limit;
// a call's announced body is judged before its key.
TEST_F(BridgeUnderAttack, EveryAnnouncedBodyIsJudgedAtItsHead) {
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string page = "GET /index.html HTTP/1.1\r\n" + own;
  const std::string socket = "GET /bridge HTTP/1.1\r\n" + own + "Origin: http://127.0.0.1:" + std::to_string(port_) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string call =
      "POST /invoke HTTP/1.1\r\n" + own + "Content-Type: application/json\r\nX-TR-Window: main\r\n";
  const std::string keyed = call + "X-TR-Key: " + key_ + "\r\n";
  constexpr std::uint64_t kBody = 1u << 30;       // what the client is willing to send
  constexpr std::uint64_t kBuffered = 16u << 20;  // far more than loopback buffers take
  struct Case {
    const char* name;
    std::string lines;  // the head's lines that announce the body
    bool chunked;       // the body goes as chunks
    int keyed_status;   // 0: the keyed call reads it
  };
  const Case cases[] = {
      {"-1", "Content-Length: -1\r\n", false, 400},
      {"-0", "Content-Length: -0\r\n", false, 400},
      {"2^63", "Content-Length: 9223372036854775808\r\n", false, 413},
      {"2^64-1", "Content-Length: 18446744073709551615\r\n", false, 413},
      {"23 digits", "Content-Length: 99999999999999999999999\r\n", false, 413},
      {"a sign", "Content-Length: +1048576\r\n", false, 400},
      {"a space within", "Content-Length: 1 048576\r\n", false, 400},
      {"two lengths", "Content-Length: 1048576\r\nContent-Length: 1048576\r\n", false, 400},
      {"chunked", "", true, 0},
      {"a length with chunked", "Content-Length: 1048576\r\n", true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Target {
      const char* name;
      const std::string& head;
      int status;
    };
    const Target targets[] = {
        {"page file", page, 413},
        {"socket", socket, 413},
        {"call without the key", call, c.keyed_status != 0 ? c.keyed_status : 401},
        {"keyed call", keyed, c.keyed_status},
    };
    for (const auto& t : targets) {
      SCOPED_TRACE(t.name);
      if (t.status == 0) continue;
      const auto r = testing::stream_request(port_, t.head + c.lines, kBody, c.chunked, 5000);
      // A length the HTTP library cannot read at all it refuses itself, as
      // a bad request: answered at the head all the same.
      EXPECT_TRUE(r.status == t.status || (r.status == 400 && t.status != 401)) << "answered " << r.status;
      EXPECT_TRUE(r.closed);
      EXPECT_LT(r.body_sent, kBuffered);
    }
  }
  still_answers();
}

// Bodies that announce a length of -1 (read by the HTTP library as none at
// all), streamed as fast as a process can send them: answered at their
// heads, they cost the program nothing and the page keeps its answers.
TEST_F(BridgeUnderAttack, EndlessBodiesOfNegativeLengthCostNothing) {
  still_answers();
  const std::uint64_t before_kib = status_kib(pid(), "VmRSS");
  reset_peak(pid());
  const std::string own = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string heads[] = {
      "GET /bridge HTTP/1.1\r\n" + own + "Content-Length: -1\r\n",
      "GET /index.html HTTP/1.1\r\n" + own + "Content-Length: -1\r\n",
      "GET /bridge HTTP/1.1\r\n" + own + "Content-Length: -1\r\n",
  };
  std::vector<testing::StreamedRequest> results(std::size(heads));
  {
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < std::size(heads); ++i)
      senders.emplace_back([&, i] { results[i] = testing::stream_request(port_, heads[i], 1u << 30, false, 20'000); });
    still_answers();
    for (auto& s : senders) s.join();
  }
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.closed);
  }
  const std::uint64_t peak_kib = std::max(status_kib(pid(), "VmHWM"), status_kib(pid(), "VmRSS"));
  EXPECT_LT(peak_kib - std::min(peak_kib, before_kib), 16u * 1024) << "resident KiB before " << before_kib;
  still_answers();
}

// A keyed call's body that falls silent is given up once the silence passes
// its limit (5 s), within a second of it, and answered 408: a piece that
// comes 5.5 s after the one before is never taken. Four calls begun a
// quarter of a second apart, so that no timing of the program's own
// favours them all.
TEST_F(BridgeUnderAttack, AKeyedBodyFallenSilentIsAnsweredOnTime) {
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::string answer;
    int late_pieces = 0;                  // sent after a silence of 5.5 s
    std::chrono::milliseconds silent{0};  // from the first silence's start to the answer
  };
  const std::string head = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nX-TR-Key: " + key_ +
                           "\r\nX-TR-Window: main\r\nContent-Type: application/json\r\nContent-Length: 100000" +
                           "\r\n\r\n{\"cmd\":\"get_identity\",\"args\":{\"pad\":\"";
  std::vector<Outcome> outcomes(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] {
      Outcome& o = outcomes[i];
      std::this_thread::sleep_for(std::chrono::milliseconds(250 * i));
      const int fd = testing::connect_loopback(port_);
      if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
      const Clock::time_point silent_from = Clock::now();
      while (o.late_pieces < 3) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5500) > 0) break;
        if (::send(fd, "xxxx", 4, MSG_NOSIGNAL) != 4) break;
        ++o.late_pieces;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) o.answer.assign(buf, static_cast<std::size_t>(n));
      }
      o.silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - silent_from);
      ::close(fd);
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.answer.starts_with("HTTP/1.1 408")) << "answer: " << o.answer;
    EXPECT_NE(o.answer.find("stopped arriving"), std::string::npos) << o.answer;
    EXPECT_LE(o.late_pieces, 1) << "a piece after a silence past the limit was taken";
    EXPECT_GE(o.silent.count(), 4900) << "given up before its silence reached the limit";
    EXPECT_LE(o.silent.count(), 6500) << "answered " << o.silent.count() << " ms after its last byte";
  }
  still_answers();
}

}  // namespace
}  // namespace tr::app
