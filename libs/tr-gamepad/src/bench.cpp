/*
 * Measures input latency by sending stamped datagrams from the calling thread to a host thread
 * over loopback UDP. Each run makes its own pair of sockets, starts the host, then encodes and
 * sends one message per period until the count is reached. The host decodes each datagram, applies
 * it and stores two delays per message in lists that only it touches while it runs. The sender
 * joins the host before it reads those lists and reduces them to percentiles.
 */
#include "tr/gamepad/bench.hpp"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"
#include "tr/gamepad/capture.hpp"
#include "tr/gamepad/wire.hpp"
#include "tr/link/session_socket.hpp"

namespace tr::gamepad {
namespace {

// Must stay above the sleep margin: a sleep is taken only with more than 300 µs left, so the
// unsigned subtraction of 200 can't wrap. With 1000 µs left the sleep is 800 µs, and the roughly
// 200 that remain fall inside the spin window.
constexpr std::uint64_t kSpinWindowUs = 300;
constexpr std::uint64_t kSleepMarginUs = 200;
constexpr std::size_t kInsertionSortLimit = 20;
constexpr std::size_t kMaxDatagram = 64;
constexpr timeval kHostReceiveTimeout{0, 500'000};
constexpr int kHostReceiveBuffer = 1 << 20;

std::string errno_text(int code) { return std::strerror(code); }

// Short lists are sorted in place by insertion, longer ones by std::sort; both end up ascending,
// which the percentile lookup relies on.
void sort_values(std::vector<std::uint64_t>& v) {
  if (v.size() > kInsertionSortLimit) {
    std::sort(v.begin(), v.end());
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    for (std::size_t j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
  }
}

// Parallel lists: entry i of both belongs to the same decoded message.
struct HostResult {
  std::vector<std::uint64_t> recv_us;
  std::vector<std::uint64_t> applied_us;
};

// Ends after `count` decoded messages or at the first failed receive, so lost datagrams shorten
// the lists instead of blocking the thread.
void host_loop(int fd, std::uint64_t count, const BenchOptions& options, HostResult& out) {
  base::raise_thread_priority();
  VirtualPadSet pads(options.log ? options.log : std::make_shared<PadLog>(), options.devices);
  PadReceiver receiver;
  // Reserving up front keeps reallocations out of the timed section.
  out.recv_us.reserve(count);
  out.applied_us.reserve(count);
  std::uint8_t buffer[kMaxDatagram];
  while (out.recv_us.size() < count) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) break;  // the receive timeout, or the socket is gone
    std::uint64_t t_recv = base::uptime_us();
    auto message = decode_pad_message({buffer, static_cast<std::size_t>(n)});
    if (!message) continue;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, PadState>) {
            // A return here leaves only the visitor: a stale or refused state is still timed
            // below.
            if (m.pad >= kMaxVirtualPads || !receiver.state_is_fresh(m)) return;
            if (std::find(pads.attached().begin(), pads.attached().end(), m.pad) == pads.attached().end() &&
                !pads.ensure_pad(m.pad, m.kind)) {
              return;
            }
            pads.apply_pad_state(m.pad, m);
            // Accepted only after it was applied, so a state whose pad could not be added does not
            // count as the pad's latest.
            receiver.accept_state(m);
          } else if constexpr (std::is_same_v<T, PadDetached>) {
            receiver.forget_pad(m.pad);
            pads.remove_pad(m.pad);
          } else if constexpr (std::is_same_v<T, RelativeMove>) {
            receiver.on_relative_move(m);
          } else if constexpr (std::is_same_v<T, PointerLock>) {
            receiver.on_pointer_lock(m);
          } else if constexpr (std::is_same_v<T, Touch>) {
            receiver.on_touch(m);
          }
        },
        message->body);
    out.recv_us.push_back(base::saturating_sub(t_recv, message->sent_us));
    // Measured from the send stamp as well, so this delay includes the receive delay.
    out.applied_us.push_back(base::saturating_sub(base::uptime_us(), message->sent_us));
  }
}

}  // namespace

bool wait_until_us(std::uint64_t deadline_us, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    std::uint64_t now = base::uptime_us();
    // Also covers a sleep that overran: a deadline already past returns at once.
    if (now >= deadline_us) return true;
    std::uint64_t left = deadline_us - now;
    // The stop token is not looked at while spinning, which lasts about 300 µs at most.
    if (left <= kSpinWindowUs) break;
    const std::uint64_t sleep_us = left - kSleepMarginUs;
    if (stop.stop_possible()) {
      if (!base::sleep_unless_stopped(std::chrono::microseconds(sleep_us), stop)) return false;
      continue;
    }
    // A signal can cut nanosleep short; it then resumes with the time that was left.
    timespec want{static_cast<time_t>(sleep_us / 1'000'000), static_cast<long>((sleep_us % 1'000'000) * 1000)};
    timespec rest{};
    while (nanosleep(&want, &rest) != 0 && errno == EINTR) want = rest;
  }
  while (base::uptime_us() < deadline_us) __builtin_ia32_pause();
  return true;
}

// Takes its own copy to sort. An empty list gives all zeros.
LatencyStats latency_stats(std::vector<std::uint64_t> v) {
  LatencyStats s;
  s.n = v.size();
  if (v.empty()) return s;
  sort_values(v);
  // For 10 values, p50 takes index 4, while p95 gives ceil(9.5) - 1 = 9, the largest value.
  auto rank = [&v](double p) {
    auto k = static_cast<std::uint64_t>(std::ceil(static_cast<double>(v.size()) * p));
    if (k > 0) --k;
    return v[std::min<std::uint64_t>(k, v.size() - 1)];
  };
  s.p50_us = rank(0.5);
  s.p95_us = rank(0.95);
  s.p99_us = rank(0.99);
  s.max_us = v.back();
  return s;
}

base::Json latency_stats_json(const LatencyStats& s) {
  base::Json j = base::Json::object();
  j["n"] = s.n;
  j["p50_us"] = static_cast<double>(s.p50_us);
  j["p95_us"] = static_cast<double>(s.p95_us);
  j["p99_us"] = static_cast<double>(s.p99_us);
  j["max_us"] = static_cast<double>(s.max_us);
  return j;
}

base::Json bench_run_json(const BenchRun& r) {
  base::Json j = base::Json::object();
  j["kind"] = r.kind == BenchKind::PadState ? "pad_state" : "relative_move";
  j["rate_hz"] = r.rate_hz;
  j["sent"] = r.sent;
  j["received"] = r.received;
  j["wire_bytes"] = r.wire_bytes;
  j["recv"] = latency_stats_json(r.recv);
  j["applied"] = latency_stats_json(r.applied);
  return j;
}

base::Result<BenchRun, std::string> run_bench_once(BenchKind kind, std::uint64_t count, std::uint32_t rate_hz,
                                                   const BenchOptions& options) {
  auto host = link::bind_loopback_udp();
  if (!host) return base::Err{host.error().text};
  // Without this timeout a single lost datagram would leave the host waiting forever, and the join
  // below with it.
  if (setsockopt(host->get(), SOL_SOCKET, SO_RCVTIMEO, &kHostReceiveTimeout, sizeof kHostReceiveTimeout) != 0) {
    return base::Err{errno_text(errno)};
  }
  // Room for a burst while the host thread is not yet scheduled; the system may grant less.
  int buffer_bytes = kHostReceiveBuffer;
  setsockopt(host->get(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  auto host_addr = link::socket_local_address(host->get());
  if (!host_addr) return base::Err{host_addr.error().text};
  auto sender = link::bind_loopback_udp();
  if (!sender) return base::Err{sender.error().text};
  sockaddr_storage storage{};
  socklen_t len = host_addr->to_sockaddr(storage);
  // Connecting fixes the destination, so the loop can use plain send.
  if (connect(sender->get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    return base::Err{errno_text(errno)};
  }

  // The host thread owns its socket and its lists: after a send failure it is
  // not waited for and ends at its next receive timeout.
  struct HostSide {
    link::Fd socket;
    HostResult result;
    BenchOptions options;
  };
  auto side = std::make_shared<HostSide>(HostSide{std::move(*host), {}, options});
  std::thread host_thread;
  try {
    // The lambda holds a share of `side`, including a copy of the options, so a detached host
    // never refers to the caller's objects.
    host_thread = std::thread([side, count] { host_loop(side->socket.get(), count, side->options, side->result); });
  } catch (const std::system_error& e) {
    return base::Err{std::string("host thread: ") + e.what()};
  }

  base::raise_thread_priority();
  PadFilter filter;
  filter.kind = static_cast<std::uint8_t>(PadKind::Xbox360);
  filter.pad = 0;
  BenchRun run;
  run.kind = kind;
  run.rate_hz = rate_hz;
  // Can be set ahead of the loop because every early exit returns an error instead of `run`.
  run.sent = count;
  std::uint64_t t0 = base::uptime_us();
  // `rate_hz` must not be zero. The division truncates: 3000 Hz gives 333 µs.
  std::uint64_t period = 1'000'000 / rate_hz;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Deadlines count from t0, not from the previous send, so one late send does not shift the
    // later ones.
    if (!wait_until_us(t0 + i * period, options.stop)) {
      // The host thread ends at its next receive timeout.
      host_thread.join();
      return base::Err{std::string(kBenchStoppedText)};
    }
    // Stamped after the wait, so a late wake-up of the sender is not counted as latency.
    std::uint64_t ts = base::uptime_us();
    PadBody body;
    if (kind == BenchKind::PadState) {
      PadState raw;
      raw.buttons = static_cast<std::uint32_t>(i % 2);
      // Sweeps from -30000 to 29970 in steps of 30, within the 16-bit range, then starts over.
      raw.lx = static_cast<std::int16_t>(static_cast<std::int64_t>(i % 2000) * 30 - 30000);
      // The buttons change on every sample, so the filter always yields.
      body = *filter_pad_state(filter, raw, ts);
    } else {
      auto n = static_cast<std::int32_t>(i + 1);
      // The totals grow by one per message, x upwards and y downwards, all in generation 1.
      body = RelativeMove{1, static_cast<std::uint16_t>(i + 1), n, -n};
    }
    auto datagram = encode_pad_message(body, ts);
    run.wire_bytes = datagram.size();
    if (send(sender->get(), datagram.data(), datagram.size(), 0) < 0) {
      // Saved first, since detaching might change errno. The thread must be detached or joined
      // before returning, or its destructor ends the program.
      int code = errno;
      host_thread.detach();
      return base::Err{errno_text(code)};
    }
  }
  // The lists have no lock; only after this join may they be read.
  host_thread.join();
  { link::Fd closing = std::move(*sender); }  // the sender socket goes before the statistics
  // Taken before the list is moved out on the next line.
  run.received = side->result.recv_us.size();
  run.recv = latency_stats(std::move(side->result.recv_us));
  run.applied = latency_stats(std::move(side->result.applied_us));
  return run;
}

base::Result<base::Json, std::string> run_bench(std::uint64_t count, std::uint32_t rate_hz,
                                                const BenchOptions& options) {
  base::Json runs = base::Json::array();
  for (BenchKind kind : {BenchKind::PadState, BenchKind::RelativeMove}) {
    auto run = run_bench_once(kind, count, rate_hz, options);
    if (!run) return base::Err{std::move(run.error())};
    runs.push_back(bench_run_json(*run));
  }
  return runs;
}

}  // namespace tr::gamepad
