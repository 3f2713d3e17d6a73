// One reliable stream beside a kernel TCP transfer (CUBIC and BBR) on the
// same impaired path between two network namespaces, in MB/s of payload.
//
// The path: namespaces A and B joined by veth; random loss by an nftables
// `numgen random` drop rule on each end's veth input (both ways); delay by
// the UDP impairment proxy, which sits in B in front of the receiving end
// and holds every datagram the given time each way. The stream table runs
// over plain UDP sockets through that proxy (no sealing: TCP seals nothing
// either), its batches sent with sendmmsg and taken with recvmmsg as the
// session link does. TCP cannot pass a UDP proxy, so it runs between two TUN devices
// whose IP packets this program carries as UDP datagrams through a second
// proxy of the same kind, over the same veth and the same drop rules: every
// TCP segment and ack is delayed and dropped as a stream datagram is. The
// TUN leg costs TCP a copy and a system call per packet each way that the
// stream does not pay; the no-loss column of each shows what the path
// itself carries.
//
// Each delay runs on two paths: an open one, with no rate of its own, where
// each transfer moves what its ends can (for TCP that includes the TUN leg),
// and a rated one, a token bucket on each veth end well below what either
// can move (TR_NETLAB_RATE_MBIT, default 400 Mbit/s, with 20 ms of queue),
// where both compete for the same bottleneck as on a real network.
//
// For each one-way delay (0, 1, 5 ms), path and loss (0, 0.5 %, 2 % each
// way) it prints MB/s of the stream, CUBIC and BBR, each lossy rate as a
// share of its own no-loss rate there, the stream over each TCP, and the
// stream sender's resends (as a share of the datagrams the bytes need),
// window cuts, ticks that resent on time-out, its least and smoothed
// round trip at the end (ms), and the datagrams each transfer lost to a
// full socket buffer on the path (congestion, not the drop rules).
//
// Needs root (namespaces, nftables, TUN); says why and exits 0 without.
// TR_NETLAB_MB sets the bytes per transfer (default 32 MiB); TR_NETLAB_QUICK
// runs only 1 ms at 0 and 2 %; TR_NETLAB_DELAY=ms runs only that delay;
// TR_NETLAB_RATE_MBIT=0 leaves out the rated path, TR_NETLAB_RATED_ONLY the
// open one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stream_transfer.hpp"
#include "tr/base/thread.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_feeder.hpp"
#include "tr/testsupport/netlab.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace {

using namespace tr;
using SteadyClock = std::chrono::steady_clock;
using testsupport::NetLab;

// TCP's packets carry as much as a stream datagram (1115 bytes of payload
// with the 12 bytes of timestamps), so that both cost the path the same per
// byte; the proxy's work is per datagram.
constexpr int kTunMtu = 1167;
// A transfer that has not finished by then is reported as such.
constexpr auto kTransferLimit = std::chrono::seconds(120);

// A UDP socket bound to ip:0 (ip:port) with large buffers, made in `ns`.
int udp_socket(const NetLab& lab, const std::string& ns, const std::string& ip, std::uint16_t port = 0) {
  int fd = -1;
  lab.run_in(ns, [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = testsupport::make_addr(ip, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  });
  return fd;
}

sockaddr_in local_addr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Datagrams the kernel dropped for want of room in a UDP socket's receive
// buffer, in both namespaces so far: the proxy's and the carriers' sockets
// are the path's queue, and what overflows there is congestion loss, not
// the random kind the drop rules make.
unsigned long long udp_overflows(const NetLab& lab) {
  unsigned long long total = 0;
  for (const std::string& ns : {lab.ns_a(), lab.ns_b()}) {
    FILE* f = ::popen(("ip netns exec " + ns + " cat /proc/net/snmp").c_str(), "r");
    if (!f) continue;
    char line[1024];
    std::vector<std::string> names;
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Udp: ", 5) != 0) continue;
      std::vector<std::string> fields;
      for (char* tok = std::strtok(line + 5, " \n"); tok; tok = std::strtok(nullptr, " \n")) fields.emplace_back(tok);
      if (names.empty()) {
        names = std::move(fields);
        continue;
      }
      for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i)
        if (names[i] == "RcvbufErrors") total += std::strtoull(fields[i].c_str(), nullptr, 10);
      break;
    }
    ::pclose(f);
  }
  return total;
}

// --- The stream over UDP -------------------------------------------------

// Sends a table's batches with sendmmsg, as the session link does.
class UdpSink final : public stream::DatagramSink {
 public:
  UdpSink(int fd, sockaddr_in to) : fd_(fd), to_(to) {}
  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    const std::size_t end = bytes.size();
    send_datagrams(bytes, std::span(&end, 1));
    return base::ok_result;
  }
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    constexpr std::size_t kMost = 64;
    std::array<iovec, kMost> iov{};
    std::array<mmsghdr, kMost> msgs{};
    std::size_t from = 0, i = 0;
    while (i < ends.size()) {
      std::size_t n = 0;
      for (; n < kMost && i + n < ends.size(); ++n) {
        const std::size_t end = ends[i + n];
        iov[n] = iovec{const_cast<std::uint8_t*>(buffer.data()) + from, end - from};
        msgs[n] = mmsghdr{};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        msgs[n].msg_hdr.msg_name = &to_;
        msgs[n].msg_hdr.msg_namelen = sizeof to_;
        from = end;
      }
      std::size_t done = 0;
      while (done < n) {
        const int sent = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
        if (sent > 0) {
          done += static_cast<std::size_t>(sent);
          continue;
        }
        // A full socket buffer is the sender's own queue: wait for room, as
        // a kernel qdisc would hold the packet, rather than drop it here.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
          done += 1;  // this one fails; the rest still go
          continue;
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
      i += n;
    }
  }

 private:
  int fd_;
  sockaddr_in to_;
};

class UdpSource final : public stream::FeedSource {
 public:
  explicit UdpSource(int fd) : fd_(fd) {}
  std::size_t take(std::vector<base::Bytes>& out, std::size_t max, std::chrono::microseconds wait) override {
    std::size_t got = 0;
    for (;;) {
      // recvmmsg into buffers kept from earlier batches.
      while (got < max) {
        constexpr std::size_t kMost = 64;
        const std::size_t want = std::min(kMost, max - got);
        std::array<iovec, kMost> iov{};
        std::array<mmsghdr, kMost> msgs{};
        std::vector<base::Bytes> bufs(want);
        for (std::size_t i = 0; i < want; ++i) {
          bufs[i] = spare_.empty() ? base::Bytes(2048) : std::move(spare_.back());
          if (!spare_.empty()) spare_.pop_back();
          bufs[i].resize(2048);
          iov[i] = iovec{bufs[i].data(), bufs[i].size()};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), 0, nullptr);
        const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (std::size_t i = 0; i < want; ++i) {
          if (i < taken) {
            bufs[i].resize(msgs[i].msg_len);
            out.push_back(std::move(bufs[i]));
          } else {
            spare_.push_back(std::move(bufs[i]));
          }
        }
        got += taken;
        if (taken < want) break;
      }
      if (got > 0 || wait.count() <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>((wait.count() + 999) / 1000));
      wait = std::chrono::microseconds(0);
    }
  }
  void give_back(std::vector<base::Bytes>& used) override {
    for (auto& b : used) spare_.push_back(std::move(b));
    used.clear();
  }

 private:
  int fd_;
  std::vector<base::Bytes> spare_;
};

// One side: a table over a socket and the thread that feeds and ticks it.
struct StreamSide {
  StreamSide(int fd, sockaddr_in to, bool initiator) : fd(fd) {
    table = stream::stream_table_new(std::make_unique<UdpSink>(fd, to), 7, initiator, stream::StreamTableConfig{});
    auto t = base::spawn_named("netlab-feed", [this] {
      base::raise_thread_priority();
      UdpSource source(this->fd);
      stream::StreamFeeder feeder(table);
      while (!stop.load(std::memory_order_relaxed)) feeder.step(source);
    });
    if (!t.ok()) std::abort();
    thread = std::move(*t);
  }
  ~StreamSide() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  int fd;
  std::shared_ptr<stream::StreamTable> table;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Also gives the sender's resends as a share of the datagrams the bytes
// need, and its window cuts.
std::optional<double> stream_transfer(const NetLab& lab, int delay_ms, std::size_t bytes, double& resent_pct,
                                      stream::StreamTableStats& stats) {
  int b_fd = udp_socket(lab, lab.ns_b(), "127.0.0.1");
  std::optional<testsupport::ImpairProxy> proxy;
  lab.run_in(lab.ns_b(), [&] {
    proxy.emplace(local_addr(b_fd), testsupport::Impairment{.delay_ms = delay_ms}, NetLab::addr_b(1));
  });
  const sockaddr_in via = testsupport::make_addr(NetLab::addr_b(1), proxy->port());
  int a_fd = udp_socket(lab, lab.ns_a(), NetLab::addr_a(1));
  auto b = std::make_unique<StreamSide>(b_fd, via, false);
  auto a = std::make_unique<StreamSide>(a_fd, via, true);
  auto s = bench::move_over_streams(a->table, b->table, 1, bytes);
  const auto st = stream::stream_table_stats(*a->table);
  resent_pct = 100.0 * static_cast<double>(st.sack_resends + st.timeout_resends) /
               (static_cast<double>(bytes) / static_cast<double>(stream::StreamTableConfig{}.max_payload));
  stats = st;
  a.reset();
  b.reset();
  if (!s) {
    std::fprintf(stderr, "stream: %s\n", s.error().c_str());
    return std::nullopt;
  }
  return static_cast<double>(bytes) / 1e6 / *s;
}

// --- TCP through TUN devices carried over UDP ------------------------------

int open_tun(const NetLab& lab, const std::string& ns, const std::string& name) {
  int fd = -1;
  lab.run_in(ns, [&] {
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// Carries IP packets between a TUN device and a UDP socket, both ways.
class TunCarrier {
 public:
  TunCarrier(int tun, int udp, sockaddr_in to) : tun_(tun), udp_(udp), to_(to) {
    auto t = base::spawn_named("netlab-tun", [this] { run(); });
    if (!t.ok()) std::abort();
    thread_ = std::move(*t);
  }
  ~TunCarrier() {
    stop_ = true;
    thread_.join();
    ::close(tun_);
    ::close(udp_);
  }

 private:
  void run() {
    base::raise_thread_priority();
    std::vector<std::uint8_t> buf(65536);
    while (!stop_.load(std::memory_order_relaxed)) {
      pollfd p[2] = {{tun_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(tun_, buf.data(), buf.size());
        if (n <= 0) break;
        while (::sendto(udp_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_),
                        sizeof to_) < 0 &&
               (errno == EAGAIN || errno == ENOBUFS)) {
          pollfd w{udp_, POLLOUT, 0};
          ::poll(&w, 1, 10);
        }
      }
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(udp_, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        // A full TUN queue drops the packet, as a full device queue would.
        (void)!::write(tun_, buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  int tun_, udp_;
  sockaddr_in to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The TUN devices and their carriers, once per delay.
struct TunPath {
  std::optional<testsupport::ImpairProxy> proxy;
  std::unique_ptr<TunCarrier> a, b;
};

bool make_tun_path(const NetLab& lab, int delay_ms, TunPath& path) {
  const int tun_a = open_tun(lab, lab.ns_a(), "tra");
  const int tun_b = open_tun(lab, lab.ns_b(), "trb");
  if (tun_a < 0 || tun_b < 0) return false;
  for (const auto& [ns, dev, self, peer] : {std::tuple{lab.ns_a(), "tra", "10.201.0.1", "10.201.0.2"},
                                            std::tuple{lab.ns_b(), "trb", "10.201.0.2", "10.201.0.1"}}) {
    const std::string ip = "ip -n " + ns + " ";
    if (testsupport::run_command(ip + "addr add " + self + " peer " + peer + " dev " + dev) != 0 ||
        testsupport::run_command(ip + "link set " + dev + " mtu " + std::to_string(kTunMtu) + " up") != 0)
      return false;
  }
  const int b_udp = udp_socket(lab, lab.ns_b(), "127.0.0.1");
  lab.run_in(lab.ns_b(), [&] {
    path.proxy.emplace(local_addr(b_udp), testsupport::Impairment{.delay_ms = delay_ms}, NetLab::addr_b(1));
  });
  const sockaddr_in via = testsupport::make_addr(NetLab::addr_b(1), path.proxy->port());
  const int a_udp = udp_socket(lab, lab.ns_a(), NetLab::addr_a(1));
  path.b = std::make_unique<TunCarrier>(tun_b, b_udp, via);
  path.a = std::make_unique<TunCarrier>(tun_a, a_udp, via);
  return true;
}

std::optional<double> tcp_transfer(const NetLab& lab, const char* congestion, std::size_t bytes) {
  int listener = -1;
  lab.run_in(lab.ns_b(), [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receiver may hold as much as a stream table's window (4 MiB);
    // set before listening, so that the window scale allows it.
    const int rcv = 4 << 20;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
    const sockaddr_in a = testsupport::make_addr("10.201.0.2", 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
      std::abort();
  });
  const sockaddr_in server = local_addr(listener);
  int client = -1;
  lab.run_in(lab.ns_a(), [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (::setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, congestion, std::strlen(congestion)) != 0) {
    std::fprintf(stderr, "tcp: %s not available: %s\n", congestion, std::strerror(errno));
    ::close(client);
    ::close(listener);
    return std::nullopt;
  }
  // The sender may keep as much unacknowledged as a stream table (4 MiB).
  const int buf = 4 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  std::atomic<bool> done{false};
  std::size_t received = 0;
  SteadyClock::time_point end{};
  std::thread reader([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    timeval tv{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> in(1 << 20);
    const auto give_up = SteadyClock::now() + kTransferLimit;
    while (received < bytes && SteadyClock::now() < give_up) {
      const ssize_t n = ::recv(conn, in.data(), in.size(), 0);
      if (n == 0) break;
      if (n > 0) received += static_cast<std::size_t>(n);
    }
    end = SteadyClock::now();
    done = true;
    ::close(conn);
  });
  const auto start = SteadyClock::now();
  bool ok = ::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
  std::vector<std::uint8_t> out(1 << 20, 0x5A);
  std::size_t sent = 0;
  timeval tv{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (ok && sent < bytes && !done.load()) {
    const ssize_t n = ::send(client, out.data(), std::min(out.size(), bytes - sent), MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EINTR)
      ok = false;
  }
  reader.join();
  ::close(client);
  ::close(listener);
  if (received < bytes) {
    std::fprintf(stderr, "tcp %s: %zu of %zu bytes in the time allowed\n", congestion, received, bytes);
    return std::nullopt;
  }
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(end - start).count();
}

std::string cell(std::optional<double> v) {
  char text[32];
  if (!v) return "    -   ";
  std::snprintf(text, sizeof text, "%8.1f", *v);
  return text;
}

std::string share(std::optional<double> v, std::optional<double> of) {
  char text[32];
  if (!v || !of || *of <= 0) return "   -  ";
  std::snprintf(text, sizeof text, "%6.2f", *v / *of);
  return text;
}

}  // namespace

int main() {
  if (const std::string why = NetLab::unavailable_reason(); !why.empty()) {
    std::printf("netlab bench skipped: %s\n", why.c_str());
    return 0;
  }
  const bool quick = std::getenv("TR_NETLAB_QUICK") != nullptr;
  const std::size_t bytes =
      static_cast<std::size_t>(std::getenv("TR_NETLAB_MB") ? std::atoi(std::getenv("TR_NETLAB_MB")) : 32) << 20;
  std::vector<int> delays = quick ? std::vector<int>{1} : std::vector<int>{0, 1, 5};
  if (const char* only = std::getenv("TR_NETLAB_DELAY")) delays = {std::atoi(only)};
  const std::vector<int> per_mille = quick ? std::vector<int>{0, 20} : std::vector<int>{0, 5, 20};

  // Path rates in Mbit/s each way; 0 is the open path (see the top).
  const int rate_mbit = std::getenv("TR_NETLAB_RATE_MBIT") ? std::atoi(std::getenv("TR_NETLAB_RATE_MBIT")) : 400;
  std::vector<int> rates{0};
  if (rate_mbit > 0) rates.push_back(rate_mbit);
  if (std::getenv("TR_NETLAB_RATED_ONLY") && rate_mbit > 0) rates = {rate_mbit};

  std::printf(
      "one-way delay, loss each way: MB/s of one stream, TCP CUBIC, TCP BBR (%zu MiB each);\n"
      "rate = the link's Mbit/s each way (open: none); r_* = the same at no loss, this delay and rate;\n"
      "vs_* = stream / TCP\n",
      bytes >> 20);
  std::printf("%5s %5s %6s %8s %8s %8s %6s %6s %6s %6s %6s %8s %5s %4s %7s %6s %20s\n", "delay", "rate", "loss",
              "stream", "cubic", "bbr", "r_str", "r_cub", "r_bbr", "vs_cub", "vs_bbr", "resent%", "cuts", "t/o",
              "min_rtt", "srtt", "overflow str/cub/bbr");
  for (int delay : delays) {
    // A fresh lab per delay: nothing one run left queued reaches the next.
    auto lab = NetLab::create(1);
    if (!lab) {
      std::printf("netlab bench: %s\n", lab.error().c_str());
      return 1;
    }
    TunPath tun;
    if (!make_tun_path(**lab, delay, tun)) {
      std::printf("netlab bench: cannot make the TUN devices\n");
      return 1;
    }
    for (int rate : rates) {
      for (const std::string& ns : {(*lab)->ns_a(), (*lab)->ns_b()}) {
        if (auto r = (*lab)->set_rate(ns, 1, rate * 1000, 20); !r) {
          std::printf("netlab bench: %s\n", r.error().c_str());
          return 1;
        }
      }
      const std::string rate_text = rate > 0 ? std::to_string(rate) : "open";
      std::optional<double> base_stream, base_cubic, base_bbr;
      for (int pm : per_mille) {
        for (const std::string& ns : {(*lab)->ns_a(), (*lab)->ns_b()}) {
          if (auto r = (*lab)->set_loss_per_mille(ns, 1, pm); !r) {
            std::printf("netlab bench: %s\n", r.error().c_str());
            return 1;
          }
        }
        double resent_pct = 0;
        stream::StreamTableStats st;
        const unsigned long long o0 = udp_overflows(**lab);
        const auto s = stream_transfer(**lab, delay, bytes, resent_pct, st);
        const unsigned long long o1 = udp_overflows(**lab);
        const auto cubic = tcp_transfer(**lab, "cubic", bytes);
        const unsigned long long o2 = udp_overflows(**lab);
        const auto bbr = tcp_transfer(**lab, "bbr", bytes);
        const unsigned long long o3 = udp_overflows(**lab);
        if (pm == 0) {
          base_stream = s;
          base_cubic = cubic;
          base_bbr = bbr;
        }
        std::printf("%3d ms %5s %5.1f%% %s %s %s %s %s %s %s %s %8.2f %5llu %4llu %7.2f %6.2f %6llu/%6llu/%6llu\n",
                    delay, rate_text.c_str(), pm / 10.0, cell(s).c_str(), cell(cubic).c_str(), cell(bbr).c_str(),
                    share(s, base_stream).c_str(), share(cubic, base_cubic).c_str(), share(bbr, base_bbr).c_str(),
                    share(s, cubic).c_str(), share(s, bbr).c_str(), resent_pct,
                    static_cast<unsigned long long>(st.window_cuts), static_cast<unsigned long long>(st.timeout_ticks),
                    static_cast<double>(st.min_rtt_us) / 1e3, static_cast<double>(st.smoothed_rtt_us) / 1e3, o1 - o0,
                    o2 - o1, o3 - o2);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
