// Throughput of reliable streams over a real sealed link: two links joined
// over loopback UDP, single-path (mesh:0) or mesh links (mesh:1, the carrier
// sessions use by default), each running a stream table on its FILE lane
// through the lane sink and a stream pump, so every datagram is sealed, sent,
// received and opened. One, four and eight streams at once, in MB/s of
// stream payload (target: at least 400 MB/s for one stream).
//
// References measured in the same run, each iteration:
//   pipe_MB/s      the same transfer between two tables over the in-memory
//                  pipe (no sockets, no sealing); "vs_pipe" = link / pipe;
//   seal_open_MB/s libsodium ChaCha20-Poly1305 sealing and opening the same
//                  number of full lane datagrams on one thread, the crypto
//                  work the link adds.
// What limits a transfer, read off the datagrams each table hands to its
// lane (the tables are not looked into), in a second transfer of the same
// iteration ("watched_MB/s"): the watch costs the sending threads a lookup
// and a lock per datagram, so MB/s and the CPU figures come from a transfer
// without it:
//   resent_pct     data datagrams sent again, as a share of the fewest that
//                  carry the bytes;
//   spurious       of those, ones whose bytes the receiver had already
//                  acknowledged (cumulatively or selectively) before;
//   timeouts       of those, ones sent again at least 60 ms (the shortest
//                  retransmission time-out) after their first send;
//   sent_out_of_order  first sends handed to the lane behind bytes already
//                  handed to it (the table's sending threads overtook one
//                  another; the receiver sees a gap);
//   sack_acks      acks that carried selective ranges (the receiver saw a
//                  gap: loss or reordering);
//   data_per_ack   data datagrams the sender handed to its lane per ack the
//                  receiver handed to its own (an ack lets the sender out
//                  with one burst of the table's, 32 datagrams by default);
//   peer_window_pct  share of 200 us samples in which the sender stood at
//                  the receiver's advertised window;
//   in_flight_KB   mean bytes sent and not yet cumulatively acknowledged.
// And from the sending table's own counters: "cwnd_KB" its congestion window
// (mean of the same samples), "cwnd_limited" the times it held bytes back
// for that window (per transfer), "min_rtt_us" the smallest round trip it
// measured (wake-ups of the threads on the way included).
// "cores_busy": CPU time of the whole process during the transfer (every
// thread: writers, readers, link threads, the sampler) per second of it; on
// cores given to the benchmark alone, below their number means the stages
// wait on one another rather than on the cores.
// "queue_drops" counts the datagrams the host's link thread opened but found
// its lane queue full. "sleeps/MB": the times the link's threads (both
// sides) went to sleep per megabyte of payload; each costs a wake-up on the
// way of the data or its acks.
// "no_helpers_MB/s": the same transfer in the same iteration over links
// without sealing and opening helpers (the sending and receiving threads do
// all the cipher work); "vs_no_helpers" = MB/s / no_helpers_MB/s.
// What the link's own threads (link or mesh threads, stream pumps, sealing
// and opening helpers; not the writers and readers) cost, from their CPU
// time, so that a loaded machine shows it too: "busiest_MB/s" is the payload
// rate the busiest of them could carry on a core of its own, "link_cpu_ms/MB"
// their CPU time together per megabyte of payload, and the split per kind of
// thread, the busier of the two sides' (in a one-way transfer the side that
// carries the data): "link_ms/MB" (link or mesh thread), "pump_ms/MB",
// "seal_ms/MB" (sealing helper), "open_ms/MB" (opening helper).
// Raw loopback UDP, no sealing, the datagrams the transfer needs (1200 bytes
// each) from one thread to a receiving one; rates in payload bytes, as the
// link's (so against datagram bytes they read 7% low):
//   gso_udp_MB/s   the kernel path the link itself uses: segmented sends
//                  (UDP GSO, runs of 1200-byte segments) taken by coalesced
//                  receives (UDP GRO), through the link's own batched send
//                  and receive; "vs_gso_udp" = link / gso_udp, the figure
//                  that says how much of its own path the link keeps;
//   sendmmsg_udp_MB/s  plain sendmmsg (one datagram a message) and
//                  recvmmsg: the older, slower path; "vs_sendmmsg_udp".
//
// BM_SealedDatagrams: the sealed datagram path alone, batched as the link
// does it: seal in place, the link's batched send (segmented where the system
// can), its batched receive on a second thread, open in place; against raw
// libsodium sealing and opening the same 1200-byte packets on one thread
// ("vs_aead").

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <map>
#include <mutex>
#include <vector>

#include "rstream_pipe.hpp"
#include "stream_transfer.hpp"
#include "tr/base/bytes.hpp"
#include "tr/base/hash.hpp"
#include "tr/link/link_testing.hpp"
#include "tr/link/media_link.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/proto/packet.hpp"
#include "tr/transport/seal.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/stream/rstream.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace {

using namespace tr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 64u << 20;
// A transfer that has not finished by then is reported as failed, not waited on.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::size_t kStreamPayload = 1115;   // data bytes per lane datagram
constexpr std::size_t kSealedDatagram = 1200;  // a full lane datagram once sealed
constexpr std::size_t kSealedHeader = 44;
constexpr std::size_t kTagBytes = 16;

stream::StreamTableConfig bench_config() {
  stream::StreamTableConfig config;
  config.io_timeout = kIoTimeout;
  return config;
}

// What the two tables say to each other, read off the datagrams they hand
// to their lanes (the tables themselves are not looked into): the sender's
// data segments and the receiver's acks.
class WireWatch {
 public:
  // One data datagram the sending table handed to its lane.
  void on_data(std::uint32_t stream, std::uint64_t offset, std::uint64_t len) {
    const auto now = SteadyClock::now();
    std::lock_guard lock(mutex_);
    ++datagrams_;
    Stream& s = streams_[stream];
    const std::uint64_t end = offset + len;
    if (len == 0) return;
    auto first = s.first_sent.find(offset);
    if (first != s.first_sent.end() || end <= s.acked) {
      ++resent_;
      // The receiver had said it holds these bytes before they went again.
      if (end <= s.acked || s.sacked(offset, end)) ++spurious_;
      // A resend at least the table's shortest time-out after the first send:
      // a time-out, not a loss inferred from selective acks.
      if (first != s.first_sent.end() && now - first->second >= kMinTimeout) ++timeouts_;
      return;
    }
    // A first send behind bytes already sent: the table handed its batches
    // to the lane out of order, which the receiver takes for a gap.
    if (end <= s.sent_end) ++out_of_order_;
    s.first_sent.emplace(offset, now);
    s.sent_end = std::max(s.sent_end, end);
  }
  // One ack the receiving table handed to its lane.
  void on_ack(std::uint32_t stream, const stream::AckFrame& ack) {
    std::lock_guard lock(mutex_);
    Stream& s = streams_[stream];
    s.acked = std::max(s.acked, ack.cumulative);
    s.window_limit = std::max(s.window_limit, ack.window_limit);
    s.ranges.assign(ack.ranges.begin(), ack.ranges.begin() + static_cast<std::ptrdiff_t>(ack.range_count));
    ++acks_;
    if (ack.range_count > 0) ++acks_with_ranges_;
    // Sent times of acknowledged bytes are no longer needed.
    s.first_sent.erase(s.first_sent.begin(), s.first_sent.lower_bound(s.acked));
  }
  // Samples whether some stream has sent up to the receiver's advertised
  // window (its next full segment would pass it), and the bytes in flight.
  void sample(std::uint64_t max_payload) {
    std::lock_guard lock(mutex_);
    ++samples_;
    bool limited = false;
    for (const auto& [id, s] : streams_) {
      if (s.window_limit > 0 && s.sent_end > s.acked && s.sent_end + max_payload > s.window_limit) limited = true;
      in_flight_sum_ += static_cast<double>(s.sent_end - std::min(s.sent_end, s.acked));
    }
    if (limited) ++window_limited_;
  }

  struct Figures {
    std::uint64_t datagrams = 0, resent = 0, spurious = 0, timeouts = 0, out_of_order = 0, acks_with_ranges = 0,
                  acks = 0;
    double window_limited_share = 0, mean_in_flight = 0;
  };
  Figures figures() {
    std::lock_guard lock(mutex_);
    Figures f{datagrams_, resent_, spurious_, timeouts_, out_of_order_, acks_with_ranges_, acks_, 0, 0};
    if (samples_ > 0) {
      f.window_limited_share = static_cast<double>(window_limited_) / static_cast<double>(samples_);
      f.mean_in_flight = in_flight_sum_ / static_cast<double>(samples_);
    }
    return f;
  }

 private:
  static constexpr auto kMinTimeout = std::chrono::milliseconds(60);
  struct Stream {
    std::uint64_t sent_end = 0;
    std::uint64_t acked = 0;
    std::uint64_t window_limit = 0;
    std::vector<stream::AckRange> ranges;  // of the latest ack
    std::map<std::uint64_t, SteadyClock::time_point> first_sent;
    bool sacked(std::uint64_t start, std::uint64_t end) const {
      return std::any_of(ranges.begin(), ranges.end(),
                         [&](const stream::AckRange& r) { return r.start <= start && end <= r.end; });
    }
  };
  std::mutex mutex_;
  std::map<std::uint32_t, Stream> streams_;
  std::uint64_t datagrams_ = 0, resent_ = 0, spurious_ = 0, timeouts_ = 0, out_of_order_ = 0, acks_with_ranges_ = 0,
                acks_ = 0;
  std::uint64_t samples_ = 0, window_limited_ = 0;
  double in_flight_sum_ = 0;
};

// Passes a table's batches on whole to its lane, showing each datagram to
// the watch first.
class WatchingSink final : public stream::DatagramSink {
 public:
  WatchingSink(std::unique_ptr<stream::DatagramSink> inner, std::shared_ptr<WireWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    look(bytes);
    return inner_->send_datagram(bytes);
  }
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    std::size_t from = 0;
    for (std::size_t end : ends) {
      if (end < from || end > buffer.size()) break;
      look(buffer.subspan(from, end - from));
      from = end;
    }
    inner_->send_datagrams(buffer, ends);
  }

 private:
  void look(base::ByteView d) {
    const auto header = stream::parse_stream_header(d);
    if (header && header->kind == static_cast<std::uint8_t>(stream::StreamKind::Data) &&
        d.size() >= stream::kDataHeaderLen) {
      watch_->on_data(header->stream_id, base::get_u64le(d, stream::kStreamHeaderLen),
                      d.size() - stream::kDataHeaderLen);
      return;
    }
    if (header && header->kind == static_cast<std::uint8_t>(stream::StreamKind::Ack)) {
      if (auto ack = stream::parse_ack(d)) watch_->on_ack(header->stream_id, *ack);
    }
  }
  std::unique_ptr<stream::DatagramSink> inner_;
  std::shared_ptr<WireWatch> watch_;
};

// CPU seconds each of this process's threads named `names` has run so far,
// with its name, from /proc (scheduler time in ns, not the 10 ms tick), and
// the times it went to sleep (each one a wake-up some other thread or the
// kernel paid for later).
struct ThreadUse {
  std::string name;
  double cpu_seconds = 0;
  std::uint64_t sleeps = 0;
};
std::vector<ThreadUse> thread_use(std::initializer_list<std::string_view> names) {
  std::vector<ThreadUse> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::ifstream sched(base + "/schedstat");
    double ns = 0;
    if (!(sched >> ns)) continue;
    ThreadUse use{name, ns / 1e9, 0};
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "voluntary_ctxt_switches:";
      if (line.rfind(kKey, 0) == 0) use.sleeps = std::stoull(line.substr(kKey.size()));
    }
    out.push_back(std::move(use));
  }
  ::closedir(dir);
  return out;
}

// The kinds of link thread reported apart.
enum ThreadKind : std::size_t { kLinkThread, kPumpThread, kSealHelper, kOpenHelper, kThreadKinds };
std::size_t thread_kind(const std::string& name) {
  if (name == "tr-files-chan") return kPumpThread;
  if (name == "tr-link-seal") return kSealHelper;
  if (name == "tr-link-open") return kOpenHelper;
  return kLinkThread;
}

struct LinkRun {
  double seconds = 0;
  double busiest_cpu = 0;                              // CPU seconds of the busiest link thread or pump
  double link_cpu = 0;                                 // of all of them together
  std::array<double, kThreadKinds> busiest_of_kind{};  // CPU seconds of the busiest of each kind
  WireWatch::Figures wire;
  std::uint64_t queue_drops = 0;  // datagrams the host's link thread found no room for
  std::uint64_t sleeps = 0;       // of the link's threads together
  // The sending table's own view: its congestion window (mean of the
  // samples), the times it held bytes back for it, its smallest round trip.
  double mean_cwnd = 0;
  std::uint64_t cwnd_limited = 0;
  std::uint64_t min_rtt_us = 0;
  double process_cpu = 0;  // CPU seconds of the whole process during the transfer
};

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Moves kTotalBytes from the controller's table to the host's over a fresh
// loopback link pair.
// With `watched`, the tables' datagrams pass the wire watch on their way
// to the lanes (which costs the sending threads a lookup per datagram and
// slows the transfer); without, its figures stay empty.
base::Result<LinkRun, std::string> run_link(int streams, bool mesh, bool watched) {
  auto pair = mesh ? link::make_loopback_mesh_pair() : link::make_loopback_link_pair();
  if (!pair) return base::Err{"link pair: " + pair.error()};
  const auto config = bench_config();
  auto watch = std::make_shared<WireWatch>();
  auto sink = [&](link::MediaLink& side) -> std::unique_ptr<stream::DatagramSink> {
    auto lane_sink = link::make_lane_sink(link::link_lane(side, link::Lane::File));
    if (!watched) return lane_sink;
    return std::make_unique<WatchingSink>(std::move(lane_sink), watch);
  };
  auto host_table = stream::stream_table_new(sink(*pair->host), 1, false, config);
  auto ctrl_table = stream::stream_table_new(sink(*pair->controller), 1, true, config);
  if (auto r = link::link_start_stream_pump(*pair->host, link::Lane::File, host_table); !r)
    return base::Err{"host pump: " + r.error()};
  if (auto r = link::link_start_stream_pump(*pair->controller, link::Lane::File, ctrl_table); !r)
    return base::Err{"controller pump: " + r.error()};
  std::atomic<bool> moving{true};
  double cwnd_sum = 0;
  std::uint64_t cwnd_samples = 0;
  std::thread sampler([&] {
    while (moving.load(std::memory_order_relaxed)) {
      if (watched) watch->sample(config.max_payload);
      cwnd_sum += static_cast<double>(stream::stream_table_stats(*ctrl_table).congestion_window);
      ++cwnd_samples;
      // The watch's samples are 200 us apart (its shares are of those);
      // without it only the window is sampled, less often, since each wake
      // of this thread takes a core from the transfer.
      std::this_thread::sleep_for(std::chrono::microseconds(watched ? 200 : 2000));
    }
  });
  const double cpu_before = process_cpu_seconds();
  auto seconds = bench::move_over_streams(ctrl_table, host_table, streams, kTotalBytes);
  const double cpu_after = process_cpu_seconds();
  moving = false;
  sampler.join();
  LinkRun run;
  run.wire = watch->figures();
  const auto sender = stream::stream_table_stats(*ctrl_table);
  run.mean_cwnd = cwnd_samples > 0 ? cwnd_sum / static_cast<double>(cwnd_samples) : 0;
  run.cwnd_limited = sender.window_limited;
  run.min_rtt_us = sender.min_rtt_us;
  // Only this pair's threads are alive now: earlier pairs have been joined.
  for (const auto& [name, cpu, sleeps] :
       thread_use({"tr-eng-link", "tr-eng-mesh", "tr-files-chan", "tr-link-seal", "tr-link-open"})) {
    run.sleeps += sleeps;
    run.busiest_cpu = std::max(run.busiest_cpu, cpu);
    run.link_cpu += cpu;
    double& of_kind = run.busiest_of_kind[thread_kind(name)];
    of_kind = std::max(of_kind, cpu);
  }
  run.queue_drops = pair->host->stats->dropped.load();
  // Dropping the last handles stops and joins the link threads and pumps.
  link::drop_media_link(pair->controller);
  link::drop_media_link(pair->host);
  if (!seconds) return base::Err{seconds.error()};
  run.seconds = *seconds;
  run.process_cpu = cpu_after - cpu_before;
  return run;
}

base::Result<double, std::string> run_pipe(int streams) {
  stream::testing::DatagramPipe pipe(bench_config());
  return bench::move_over_streams(pipe.a(), pipe.b(), streams, kTotalBytes);
}

// Seconds to seal and open, on one thread, as many full lane datagrams as the
// transfer needs.
double run_seal_open() {
  base::init_sodium();
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
  key.fill(0x42);
  std::vector<std::uint8_t> plain(kSealedDatagram - kTagBytes, 0x5A);
  std::vector<std::uint8_t> sealed(kSealedDatagram);
  std::vector<std::uint8_t> opened(kSealedDatagram - kTagBytes);
  const std::size_t count = kTotalBytes / kStreamPayload;
  const std::size_t body = plain.size() - kSealedHeader;
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  const auto start = SteadyClock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    base::store_le(nonce.data(), i);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        sealed.data() + kSealedHeader, sealed.data() + kSealedDatagram - kTagBytes, nullptr,
        plain.data() + kSealedHeader, body, plain.data(), kSealedHeader, nullptr, nonce.data(), key.data());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            opened.data() + kSealedHeader, nullptr, sealed.data() + kSealedHeader, body,
            sealed.data() + kSealedDatagram - kTagBytes, plain.data(), kSealedHeader, nonce.data(), key.data()) != 0)
      std::abort();
    benchmark::DoNotOptimize(opened.data());
  }
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Whether the last receive on the link's path had the system coalesce (GRO).
std::atomic<bool> g_coalesced{false};

// Receives on `fd` until `count` datagrams came or `give_up` passed,
// counting them in `got` as they come: plain recvmmsg for the raw reference,
// the link's own batched receiver (coalescing where the system can) for the
// sealed path.
void receive_batched(int fd, bool link_path, std::size_t count, SteadyClock::time_point give_up,
                     const std::function<void(std::span<std::uint8_t>)>& each, std::atomic<std::size_t>& got) {
  if (link_path) {
    link::BatchReceiver receiver(fd);
    g_coalesced.store(receiver.coalescing(), std::memory_order_relaxed);
    while (got.load(std::memory_order_relaxed) < count && SteadyClock::now() < give_up) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const long n = receiver.receive([&](std::span<std::uint8_t> d, const link::SocketAddr&) {
        each(d);
        return true;
      });
      if (n > 0) got.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
    }
    return;
  }
  constexpr std::size_t kBatch = link::kSocketBatch;
  std::vector<std::uint8_t> buffers(kBatch * 2048);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  while (got.load(std::memory_order_relaxed) < count && SteadyClock::now() < give_up) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffers.data() + i * 2048, 2048};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
      each(std::span<std::uint8_t>(buffers.data() + static_cast<std::size_t>(i) * 2048,
                                   msgs[static_cast<std::size_t>(i)].msg_len));
    }
    if (n > 0) got.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
  }
}

// Plain sendmmsg, one datagram a message: the reference.
link::BatchSent send_plain(int fd, const link::SocketAddr& to, base::ByteView buffer,
                           std::span<const std::size_t> ends) {
  sockaddr_storage storage{};
  const socklen_t len = to.to_sockaddr(storage);
  std::array<mmsghdr, link::kSocketBatch> msgs{};
  std::array<iovec, link::kSocketBatch> iov{};
  const std::size_t n = std::min(ends.size(), link::kSocketBatch);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{const_cast<std::uint8_t*>(buffer.data()) + at, ends[i] - at};
    msgs[i].msg_hdr.msg_name = &storage;
    msgs[i].msg_hdr.msg_namelen = len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    at = ends[i];
  }
  const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
  if (sent < 0) return link::BatchSent{0, errno};
  return link::BatchSent{static_cast<std::size_t>(sent), static_cast<std::size_t>(sent) < n ? EAGAIN : 0};
}

struct SocketPair {
  link::Fd a, b;
  link::SocketAddr b_addr;
};

base::Result<SocketPair, std::string> socket_pair() {
  auto a = link::bind_loopback_udp();
  auto b = link::bind_loopback_udp();
  if (!a || !b) return base::Err{std::string("bind failed")};
  link::size_session_socket_buffers(a->get());
  link::size_session_socket_buffers(b->get());
  auto addr = link::socket_local_address(b->get());
  if (!addr) return base::Err{addr.error().text};
  return SocketPair{std::move(*a), std::move(*b), *addr};
}

// Sends `count` datagrams of `datagram` bytes from a to b in batches of 64,
// through `prepare` (which may rewrite each one), and waits for them.
// Returns the seconds and how many arrived; lost ones are not resent.
struct BatchRun {
  double seconds = 0;
  std::size_t arrived = 0;
};
BatchRun run_batches(SocketPair& s, bool link_path, std::size_t count, std::size_t datagram,
                     const std::function<void(std::uint8_t*, std::size_t)>& prepare,
                     const std::function<void(std::span<std::uint8_t>)>& each) {
  const auto start = SteadyClock::now();
  std::atomic<std::size_t> arrived{0};
  std::thread receiver(
      [&] { receive_batched(s.b.get(), link_path, count, start + std::chrono::seconds(20), each, arrived); });
  std::vector<std::uint8_t> buffer(link::kSocketBatch * datagram, 0x5A);
  std::vector<std::size_t> ends(link::kSocketBatch);
  for (std::size_t i = 0; i < link::kSocketBatch; ++i) ends[i] = (i + 1) * datagram;
  for (std::size_t sent = 0; sent < count;) {
    const std::size_t n = std::min(link::kSocketBatch, count - sent);
    for (std::size_t i = 0; i < n; ++i) prepare(buffer.data() + i * datagram, sent + i);
    std::size_t done = 0;
    while (done < n) {
      const std::size_t from = done * datagram;
      std::vector<std::size_t> rest;
      for (std::size_t i = done; i < n; ++i) rest.push_back(ends[i] - from);
      const base::ByteView left = base::ByteView(buffer).subspan(from);
      auto r = link_path ? link::send_batch_to(s.a.get(), s.b_addr, left, rest)
                         : send_plain(s.a.get(), s.b_addr, left, rest);
      done += r.count;
      if (r.error != 0 && r.error != EAGAIN && r.error != ENOBUFS) break;
      // Keep to what the receiver takes: a full socket buffer drops the rest.
      if (r.error != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    sent += n;
    // Stay within the receiver's buffer so that the figure is not a loss rate.
    while (sent > arrived.load(std::memory_order_relaxed) + 2048 &&
           SteadyClock::now() < start + std::chrono::seconds(20))
      std::this_thread::yield();
  }
  receiver.join();
  return BatchRun{std::chrono::duration<double>(SteadyClock::now() - start).count(), arrived.load()};
}

// `segmented`: the link's batched send and receive (GSO and GRO where the
// system has them), else plain sendmmsg and recvmmsg.
base::Result<double, std::string> run_raw_udp(std::size_t count, bool segmented) {
  auto s = socket_pair();
  if (!s) return base::Err{s.error()};
  auto r = run_batches(
      *s, segmented, count, kSealedDatagram, [](std::uint8_t*, std::size_t) {}, [](std::span<std::uint8_t>) {});
  if (r.arrived != count)
    return base::Err{"only " + std::to_string(r.arrived) + " of " + std::to_string(count) + " came"};
  return r.seconds;
}

void BM_SealedLinkStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool mesh = state.range(1) != 0;
  double link_s = 0, pipe_s = 0, seal_s = 0, udp_s = 0, gso_s = 0, alone_s = 0, watched_s = 0;
  WireWatch::Figures wire;
  double window_limited = 0, in_flight = 0, busiest_cpu = 0, link_cpu = 0;
  std::array<double, kThreadKinds> of_kind{};
  std::uint64_t queue_drops = 0, sleeps = 0, cwnd_limited = 0, min_rtt_us = 0;
  double cwnd = 0, process_cpu = 0;
  // One transfer untimed first: the first in a process pays for growing the
  // threads' allocation arenas (page faults on fresh memory), which later
  // links reuse; timed, it would slow whichever kind of run came first.
  link::set_link_crypto_helpers(link::kLinkCryptoHelpersDefault);
  if (auto warm = run_link(streams, mesh, false); !warm) {
    state.SkipWithError(("sealed link: " + warm.error()).c_str());
    return;
  }
  for (auto _ : state) {
    link::set_link_crypto_helpers(link::kLinkCryptoHelpersDefault);
    auto link = run_link(streams, mesh, false);
    if (!link) {
      state.SkipWithError(("sealed link: " + link.error()).c_str());
      return;
    }
    // The same again with the wire watch, for what the tables say.
    auto watched = run_link(streams, mesh, true);
    if (!watched) {
      state.SkipWithError(("watched sealed link: " + watched.error()).c_str());
      return;
    }
    watched_s += watched->seconds;
    // The same without the sealing and opening helpers.
    link::set_link_crypto_helpers(0);
    auto alone = run_link(streams, mesh, false);
    link::set_link_crypto_helpers(link::kLinkCryptoHelpersDefault);
    if (!alone) {
      state.SkipWithError(("sealed link without helpers: " + alone.error()).c_str());
      return;
    }
    alone_s += alone->seconds;
    auto pipe = run_pipe(streams);
    if (!pipe) {
      state.SkipWithError(("in-memory pipe: " + pipe.error()).c_str());
      return;
    }
    auto udp = run_raw_udp(kTotalBytes / kStreamPayload, false);
    if (!udp) {
      state.SkipWithError(("raw udp: " + udp.error()).c_str());
      return;
    }
    udp_s += *udp;
    auto gso = run_raw_udp(kTotalBytes / kStreamPayload, true);
    if (!gso) {
      state.SkipWithError(("raw segmented udp: " + gso.error()).c_str());
      return;
    }
    gso_s += *gso;
    link_s += link->seconds;
    wire.datagrams += watched->wire.datagrams;
    wire.resent += watched->wire.resent;
    wire.spurious += watched->wire.spurious;
    wire.timeouts += watched->wire.timeouts;
    wire.out_of_order += watched->wire.out_of_order;
    wire.acks_with_ranges += watched->wire.acks_with_ranges;
    wire.acks += watched->wire.acks;
    window_limited += watched->wire.window_limited_share;
    busiest_cpu += link->busiest_cpu;
    link_cpu += link->link_cpu;
    for (std::size_t k = 0; k < kThreadKinds; ++k) of_kind[k] += link->busiest_of_kind[k];
    in_flight += watched->wire.mean_in_flight;
    queue_drops += link->queue_drops;
    sleeps += link->sleeps;
    cwnd += link->mean_cwnd;
    cwnd_limited += link->cwnd_limited;
    min_rtt_us += link->min_rtt_us;
    process_cpu += link->process_cpu;
    pipe_s += *pipe;
    seal_s += run_seal_open();
    state.SetIterationTime(link->seconds);
  }
  const double mb = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / link_s;
  state.counters["pipe_MB/s"] = mb / pipe_s;
  state.counters["vs_pipe"] = pipe_s / link_s;
  state.counters["seal_open_MB/s"] = mb / seal_s;
  state.counters["gso_udp_MB/s"] = mb / gso_s;
  state.counters["sendmmsg_udp_MB/s"] = mb / udp_s;
  state.counters["busiest_MB/s"] = mb / busiest_cpu;
  state.counters["link_cpu_ms/MB"] = 1000.0 * link_cpu / mb;
  state.counters["link_ms/MB"] = 1000.0 * of_kind[kLinkThread] / mb;
  state.counters["pump_ms/MB"] = 1000.0 * of_kind[kPumpThread] / mb;
  state.counters["seal_ms/MB"] = 1000.0 * of_kind[kSealHelper] / mb;
  state.counters["open_ms/MB"] = 1000.0 * of_kind[kOpenHelper] / mb;
  state.counters["vs_gso_udp"] = gso_s / link_s;
  state.counters["vs_sendmmsg_udp"] = udp_s / link_s;
  // Whether the system took segmented sends (the first refusal turns them off).
  state.counters["gso"] = link::udp_segmentation_enabled() ? 1 : 0;
  state.counters["gro"] = g_coalesced.load() ? 1 : 0;
  state.counters["no_helpers_MB/s"] = mb / alone_s;
  state.counters["watched_MB/s"] = mb / watched_s;
  state.counters["vs_no_helpers"] = alone_s / link_s;
  const double iterations = static_cast<double>(state.iterations());
  const double fewest = std::ceil(static_cast<double>(kTotalBytes) / kStreamPayload) * iterations;
  state.counters["resent_pct"] = 100.0 * static_cast<double>(wire.resent) / fewest;
  state.counters["spurious"] = static_cast<double>(wire.spurious);
  state.counters["timeouts"] = static_cast<double>(wire.timeouts);
  state.counters["sack_acks"] = static_cast<double>(wire.acks_with_ranges);
  state.counters["data_per_ack"] =
      wire.acks > 0 ? static_cast<double>(wire.datagrams) / static_cast<double>(wire.acks) : 0;
  state.counters["sent_out_of_order"] = static_cast<double>(wire.out_of_order);
  state.counters["peer_window_pct"] = 100.0 * window_limited / iterations;
  state.counters["in_flight_KB"] = in_flight / iterations / 1024.0;
  state.counters["queue_drops"] = static_cast<double>(queue_drops);
  state.counters["sleeps/MB"] = static_cast<double>(sleeps) / mb;
  state.counters["cwnd_KB"] = cwnd / iterations / 1024.0;
  state.counters["cwnd_limited"] = static_cast<double>(cwnd_limited) / iterations;
  state.counters["min_rtt_us"] = static_cast<double>(min_rtt_us) / iterations;
  state.counters["cores_busy"] = process_cpu / link_s;
}
BENCHMARK(BM_SealedLinkStreams)
    ->ArgNames({"streams", "mesh"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_SealedDatagrams(benchmark::State& state) {
  const std::size_t count = kTotalBytes / kStreamPayload;
  const auto keys = link::loopback_test_keys();
  double path_s = 0, aead_s = 0;
  std::size_t opened_total = 0;
  for (auto _ : state) {
    auto s = socket_pair();
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    transport::SealState seal(keys.host_to_controller, transport::kFileLaneEpoch);
    transport::OpenState open(keys.host_to_controller, transport::kFileLaneEpoch);
    std::size_t opened = 0;
    // A full lane datagram: packet header, the fixed fields of its body and
    // the payload, then room for the tag.
    proto::FecParity body;
    body.data_count = 1;
    body.parity_count = 1;
    body.codec = proto::kCodecIdH264;
    body.frame_len = kStreamPayload + 25;
    body.shard.assign(body.frame_len, 0x33);
    const base::Bytes plain = proto::encode_packet_to_vec(proto::Packet{0, std::move(body)});
    auto run = run_batches(
        *s, true, count, plain.size() + transport::kSealTagSize,
        [&](std::uint8_t* at, std::size_t i) {
          std::memcpy(at, plain.data(), plain.size());
          base::store_le(at + proto::kSequenceOffset, static_cast<std::uint32_t>(i + 1));
          transport::seal_encoded_in_place(seal, at, plain.size());
        },
        [&](std::span<std::uint8_t> d) {
          if (transport::open_in_place(open, d.data(), d.size())) ++opened;
        });
    path_s += run.seconds;
    opened_total += opened;
    aead_s += run_seal_open();
    state.SetIterationTime(run.seconds);
  }
  const double mb = static_cast<double>(count * kSealedDatagram) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / path_s;
  state.counters["aead_MB/s"] = mb / aead_s;
  state.counters["vs_aead"] = aead_s / path_s;
  state.counters["opened_pct"] =
      100.0 * static_cast<double>(opened_total) / static_cast<double>(count * state.iterations());
}
BENCHMARK(BM_SealedDatagrams)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
