// Connects to a host that holds its viewers, made through the dispatcher as
// the page makes them, with the engine of this process and the rendezvous
// stand-in: they never hold up the other commands, and the page's Cancel
// ends each one at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_test_util.hpp"
#include "tr/base/hex.hpp"
#include "tr/link/asking.hpp"
#include "tr/link/link.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/rdv_client/operations.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::ipc {
namespace {

using namespace std::chrono_literals;

// A hostile host: registered and announced like any other, it takes every
// offer and keeps telling the viewer that its person is still being asked,
// for the longest time a signal can name, with a fresh number each time.
class HoldingHost {
 public:
  explicit HoldingHost(const std::string& base_url) {
    auto client = rdv_client::rdv_healthz(base_url);
    if (!client) return;
    client_ = *client;
    auto reg = rdv_client::rdv_register(*client_, key_, "Holder", "linux");
    if (!reg) return;
    device_id_ = reg->device_id;
    auto code = rdv_client::rdv_code(*client_, key_, device_id_);
    if (!code) return;
    code_ = code->code;
    socket_ = link::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::string candidate = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (!rdv_client::rdv_heartbeat(*client_, key_, device_id_, {candidate})) return;
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingHost() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return thread_.joinable(); }
  std::string device_id() const { return std::to_string(device_id_); }
  const std::string& code() const { return code_; }
  std::size_t offers() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  struct Held {
    link::SessionIdBytes session{};
    std::vector<link::SocketAddr> viewer;
  };
  void run() {
    std::uint32_t sequence = 0;
    while (running_) {
      auto polled = rdv_client::rdv_poll(*client_, key_, device_id_, 1, &running_);
      if (polled) {
        std::lock_guard lock(mutex_);
        for (const auto& offer : polled->offers) {
          Held h;
          if (!base::from_hex_exact(offer.session_id, h.session)) continue;
          // The viewer's candidates, on this computer.
          for (const auto& text : offer.peer.candidates)
            if (auto addr = link::SocketAddr::parse(text))
              h.viewer.push_back(link::SocketAddr::v4({127, 0, 0, 1}, addr->port));
          held_.push_back(std::move(h));
        }
      }
      std::vector<Held> all;
      {
        std::lock_guard lock(mutex_);
        all = held_;
      }
      ++sequence;
      for (const auto& h : all)
        for (const auto& to : h.viewer)
          (void)link::send_to(socket_.get(), to, link::encode_session_asking(key_, h.session, sequence, 65535));
      std::this_thread::sleep_for(200ms);
    }
  }

  const rdv_client::DeviceKey key_ = rdv_client::DeviceKey::from_seed({42});
  std::shared_ptr<rdv_client::RdvClient> client_;
  std::uint64_t device_id_ = 0;
  std::string code_;
  link::Fd socket_;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<Held> held_;
  std::thread thread_;
};

std::future<InvokeResult> call_later(Dispatcher& d, std::string_view name, std::string args) {
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  EXPECT_TRUE(
      d.invoke(CallContext{"main", {}}, name, args, [promise](InvokeResult r) { promise->set_value(std::move(r)); }));
  return future;
}

class ConnectCancelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    ::setenv("TR_LINK_LOOPBACK", "1", 1);
  }
  void TearDown() override { ::unsetenv("TR_LINK_LOOPBACK"); }

  tr::test::RdvTestService service_;
  testsupport::TempDir view_dir_;
};

TEST_F(ConnectCancelE2e, FiveConnectsToAHoldingHostHoldNothingAndCancelEndsEach) {
  HoldingHost host(service_.base_url());
  ASSERT_TRUE(host.ready());
  testsupport::LocalEngine viewer = testsupport::make_local_engine(view_dir_.path(), service_.base_url());
  ASSERT_TRUE(viewer.engine) << viewer.error;
  Dispatcher dispatcher(test::fake_services(viewer.engine));

  constexpr int kConnects = 5;  // one more than there are workers for connects
  std::vector<std::future<InvokeResult>> connects;
  for (int i = 0; i < kConnects; ++i) {
    connects.push_back(call_later(dispatcher, "connect",
                                  R"({"req":{"deviceId":")" + host.device_id() + R"(","secret":")" + host.code() +
                                      R"(","secretKind":"oneTimeCode","connectId":"c-)" + std::to_string(i) + "\"}}"));
  }
  // The host holds every connect that has started.
  const auto begin = std::chrono::steady_clock::now();
  while (host.offers() < 4 && std::chrono::steady_clock::now() - begin < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_GE(host.offers(), 4u);
  std::this_thread::sleep_for(1s);
  for (auto& c : connects) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "the host let a viewer go";

  // The other asynchronous commands answer meanwhile.
  auto settings = call_later(dispatcher, "get_settings", "{}");
  ASSERT_EQ(settings.wait_for(5s), std::future_status::ready) << "held up by the connects";
  EXPECT_TRUE(settings.get().ok);

  // The page's Cancel, for each: every connect ends at once.
  const auto cancelled_at = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnects; ++i)
    EXPECT_EQ(test::call(dispatcher, "end_session", R"({"sessionId":"c-)" + std::to_string(i) + "\"}").result,
              test::ok("null"));
  for (int i = 0; i < kConnects; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(connects[i].wait_for(5s), std::future_status::ready) << "a cancelled connect went on";
    EXPECT_EQ(connects[i].get(), test::err(std::string(link::kLinkCancelledText)));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
}

}  // namespace
}  // namespace tr::ipc
