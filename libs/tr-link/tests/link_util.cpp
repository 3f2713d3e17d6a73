/*
 * Supplies the link tests with repeatable identities, loopback sockets and ways to watch a link
 * being set up. LinkPeers yields matching parameters for the two roles, which establish_both runs
 * against each other while a StateLog can record each side's states. The parameters and observers
 * point back into the objects that made them, so a LinkPeers or StateLog must outlive the links
 * using it.
 */
#include "link_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

namespace tr::link::test {

namespace {
std::array<std::uint8_t, 32> seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s{};
  s.fill(v);
  return s;
}
}  // namespace

LinkPeers::LinkPeers()
    : host_key(rdv_client::DeviceKey::from_seed(seed(0x11))),
      controller_key(rdv_client::DeviceKey::from_seed(seed(0x22))) {
  for (std::size_t i = 0; i < session_id.size(); ++i) session_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  token.resize(kRelayTokenSize);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7);
}

LinkParams LinkPeers::params(std::uint8_t role) const {
  LinkParams p;
  p.relay_token = token;
  // Only a pointer to the key is handed out, so it is valid as long as this LinkPeers is.
  p.device_key = role == transport::kRoleHost ? &host_key : &controller_key;
  p.peer_public_key = role == transport::kRoleHost ? controller_key.public_key() : host_key.public_key();
  p.session_id = session_id;
  p.role = role;
  p.timestamp = [] {
    // One counter serves both sides and all calls in the process, so no two timestamps are equal.
    // It is atomic because the two sides run on different threads.
    static std::atomic<std::uint64_t> t{1'700'000'000'000};
    return t.fetch_add(1);
  };
  p.env.mesh = "off";
  return p;
}

LinkObserver StateLog::observer() {
  return [this](LinkState s) {
    // The lock lets a test read the log while a link on another thread is still reporting.
    std::lock_guard lock(mutex_);
    states_.push_back(std::move(s));
  };
}

std::vector<std::string> StateLog::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : states_) out.push_back(to_string(s));
  return out;
}

std::vector<LinkState> StateLog::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

SessionSocket loopback_session_socket(const std::string& ip) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // A failed bind is reported only through the closed descriptor, so callers see an invalid
  // socket.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.close();
  return SessionSocket{std::move(fd), {}};
}

std::uint16_t local_port(const SessionSocket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.socket.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

EstablishedPair establish_both(SessionSocket host_socket, const LinkParams& host, StateLog* host_log,
                               SessionSocket controller_socket, const LinkParams& controller,
                               StateLog* controller_log) {
  EstablishedPair out;
  LinkObserver host_obs = host_log ? host_log->observer() : LinkObserver{};
  LinkObserver ctrl_obs = controller_log ? controller_log->observer() : LinkObserver{};
  // Each side needs the other's answers, so the host runs on its own thread while the controller
  // uses the caller's. The join must precede the return, as the thread writes to out.
  std::thread h([&] { out.host = establish_link(std::move(host_socket), host, host_obs); });
  out.controller = establish_link(std::move(controller_socket), controller, ctrl_obs);
  h.join();
  return out;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  // The directory being read is itself an open descriptor and is counted too, so compare results
  // only with each other.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try catches a condition that came true during the final sleep, and makes a zero limit
  // still check once.
  return pred();
}

}  // namespace tr::link::test
