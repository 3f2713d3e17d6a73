// Throughput of reliable streams over a real sealed link: two single-path
// links joined over loopback UDP, each running a stream table on its FILE
// lane through the lane sink and a stream pump, so every datagram is sealed,
// sent, received and opened. One stream and eight at once, in MB/s of stream
// payload (compass: at least 400 MB/s for one stream).
//
// References measured in the same run, each iteration:
//   pipe_MB/s      the same transfer between two tables over the in-memory
//                  pipe (no sockets, no sealing); "vs_pipe" = link / pipe;
//   seal_open_MB/s libsodium ChaCha20-Poly1305 sealing and opening the same
//                  number of full lane datagrams on one thread, the crypto
//                  work the link adds.
// "resent_pct" is how many datagrams the sending table handed to its lane
// beyond the fewest that carry the bytes, as a share of those: mostly the
// price of losses on the way (socket overruns, full lane queues).
// "queue_drops" counts the datagrams the host's link thread opened but found
// its lane queue full.
//   udp_MB/s       raw loopback UDP: 1200-byte datagrams sent with plain
//                  sendmmsg (one datagram a message, no segmentation) and
//                  taken with recvmmsg by a second thread, no sealing;
//                  "vs_udp" = link / udp (payload bytes against datagram bytes).
//
// BM_SealedDatagrams: the sealed datagram path alone, batched as the link
// does it: seal in place, the link's batched send (segmented where the system
// can), its batched receive on a second thread, open in place; against raw
// libsodium sealing and opening the same 1200-byte packets on one thread
// ("vs_aead").

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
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

namespace {

using namespace tr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTotalBytes = 64u << 20;
// A transfer that has not finished by then is reported as failed, not waited on.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr std::size_t kStreamPayload = 1115;  // data bytes per lane datagram
constexpr std::size_t kSealedDatagram = 1200;  // a full lane datagram once sealed
constexpr std::size_t kSealedHeader = 44;
constexpr std::size_t kTagBytes = 16;

stream::StreamTableConfig bench_config() {
  stream::StreamTableConfig config;
  config.io_timeout = kIoTimeout;
  return config;
}

// Counts the datagrams a table hands to its lane, passing batches on whole.
class CountingSink final : public stream::DatagramSink {
 public:
  CountingSink(std::unique_ptr<stream::DatagramSink> inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}

  base::Result<void, stream::IoError> send_datagram(base::ByteView bytes) override {
    count_->fetch_add(1, std::memory_order_relaxed);
    return inner_->send_datagram(bytes);
  }
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    count_->fetch_add(ends.size(), std::memory_order_relaxed);
    inner_->send_datagrams(buffer, ends);
  }

 private:
  std::unique_ptr<stream::DatagramSink> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

struct LinkRun {
  double seconds = 0;
  std::uint64_t sent = 0;         // datagrams the controller's table sent
  std::uint64_t queue_drops = 0;  // of those, found the lane queue full
};

// Moves kTotalBytes from the controller's table to the host's over a fresh
// loopback link pair.
base::Result<LinkRun, std::string> run_link(int streams) {
  auto pair = link::make_loopback_link_pair();
  if (!pair) return base::Err{"link pair: " + pair.error()};
  const auto config = bench_config();
  auto host_table =
      stream::stream_table_new(link::make_lane_sink(link::link_lane(*pair->host, link::Lane::File)), 1, false, config);
  auto ctrl_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ctrl_table = stream::stream_table_new(
      std::make_unique<CountingSink>(link::make_lane_sink(link::link_lane(*pair->controller, link::Lane::File)),
                                     ctrl_sent),
      1, true, config);
  if (auto r = link::link_start_stream_pump(*pair->host, link::Lane::File, host_table); !r)
    return base::Err{"host pump: " + r.error()};
  if (auto r = link::link_start_stream_pump(*pair->controller, link::Lane::File, ctrl_table); !r)
    return base::Err{"controller pump: " + r.error()};
  auto seconds = bench::move_over_streams(ctrl_table, host_table, streams, kTotalBytes);
  LinkRun run;
  run.sent = ctrl_sent->load();
  run.queue_drops = pair->host->stats->dropped.load();
  // Dropping the last handles stops and joins the link threads and pumps.
  link::drop_media_link(pair->controller);
  link::drop_media_link(pair->host);
  if (!seconds) return base::Err{seconds.error()};
  run.seconds = *seconds;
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
            sealed.data() + kSealedDatagram - kTagBytes, plain.data(), kSealedHeader, nonce.data(),
            key.data()) != 0)
      std::abort();
    benchmark::DoNotOptimize(opened.data());
  }
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Receives on `fd` until `count` datagrams came or `give_up` passed,
// counting them in `got` as they come: plain recvmmsg for the raw reference,
// the link's own batched receiver (coalescing where the system can) for the
// sealed path.
void receive_batched(int fd, bool link_path, std::size_t count, SteadyClock::time_point give_up,
                     const std::function<void(std::span<std::uint8_t>)>& each, std::atomic<std::size_t>& got) {
  if (link_path) {
    link::BatchReceiver receiver(fd);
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
link::BatchSent send_plain(int fd, const link::SocketAddr& to, base::ByteView buffer, std::span<const std::size_t> ends) {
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
      auto r = link_path ? link::send_batch_to(s.a.get(), s.b_addr, left, rest) : send_plain(s.a.get(), s.b_addr, left, rest);
      done += r.count;
      if (r.error != 0 && r.error != EAGAIN && r.error != ENOBUFS) break;
      // Keep to what the receiver takes: a full socket buffer drops the rest.
      if (r.error != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    sent += n;
    // Stay within the receiver's buffer so that the figure is not a loss rate.
    while (sent > arrived.load(std::memory_order_relaxed) + 2048 && SteadyClock::now() < start + std::chrono::seconds(20))
      std::this_thread::yield();
  }
  receiver.join();
  return BatchRun{std::chrono::duration<double>(SteadyClock::now() - start).count(), arrived.load()};
}

base::Result<double, std::string> run_raw_udp(std::size_t count) {
  auto s = socket_pair();
  if (!s) return base::Err{s.error()};
  auto r = run_batches(*s, false, count, kSealedDatagram, [](std::uint8_t*, std::size_t) {}, [](std::span<std::uint8_t>) {});
  if (r.arrived != count) return base::Err{"only " + std::to_string(r.arrived) + " of " + std::to_string(count) + " came"};
  return r.seconds;
}

void BM_SealedLinkStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  double link_s = 0, pipe_s = 0, seal_s = 0, udp_s = 0;
  std::uint64_t sent = 0, queue_drops = 0;
  for (auto _ : state) {
    auto link = run_link(streams);
    if (!link) {
      state.SkipWithError(("sealed link: " + link.error()).c_str());
      return;
    }
    auto pipe = run_pipe(streams);
    if (!pipe) {
      state.SkipWithError(("in-memory pipe: " + pipe.error()).c_str());
      return;
    }
    auto udp = run_raw_udp(kTotalBytes / kStreamPayload);
    if (!udp) {
      state.SkipWithError(("raw udp: " + udp.error()).c_str());
      return;
    }
    udp_s += *udp;
    link_s += link->seconds;
    sent += link->sent;
    queue_drops += link->queue_drops;
    pipe_s += *pipe;
    seal_s += run_seal_open();
    state.SetIterationTime(link->seconds);
  }
  const double mb = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / link_s;
  state.counters["pipe_MB/s"] = mb / pipe_s;
  state.counters["vs_pipe"] = pipe_s / link_s;
  state.counters["seal_open_MB/s"] = mb / seal_s;
  state.counters["udp_MB/s"] = mb / udp_s;
  state.counters["vs_udp"] = udp_s / link_s;
  // Stream opening and closing frames ride along; a handful against tens of thousands.
  const double fewest = std::ceil(static_cast<double>(kTotalBytes) / kStreamPayload) * static_cast<double>(state.iterations());
  state.counters["resent_pct"] = std::max(0.0, 100.0 * (static_cast<double>(sent) - fewest) / fewest);
  state.counters["queue_drops"] = static_cast<double>(queue_drops);
}
BENCHMARK(BM_SealedLinkStreams)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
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
