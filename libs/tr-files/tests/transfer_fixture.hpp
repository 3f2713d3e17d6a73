#pragma once
// Transfer jobs against a real file server over loopback TCP, through a
// connector that measures the bytes on the wire and can cut every open
// connection (at once, or as the Nth chunk payload crosses it), refuse new
// ones, flip a byte in the next chunk payloads, or hold the transfer at a
// chosen byte while the test acts.

#include <sys/time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "server_fixture.hpp"
#include "tr/files/client.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/transfer.hpp"

namespace tr::files::testing {

struct WireControl {
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read{0};
  std::atomic<int> corrupt_sent_payloads{0};
  std::atomic<int> corrupt_received_payloads{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> connects{0};
  // When above zero: every open connection is cut as that many more chunk
  // payloads (sent or received) have crossed the wire — a cut at a known
  // point of a transfer, however the job's threads are scheduled. With
  // `refuse_at_cut` new connections are refused from then on.
  std::atomic<int> cut_after_payloads{0};
  std::atomic<bool> refuse_at_cut{false};
  // Streams still open (each leaves this set as it closes).
  std::mutex mu;
  std::set<DuplexStream*> live;

  void cut_all() {
    std::lock_guard lk(mu);
    for (auto* s : live) s->abort();
  }

  // When above zero: once that many bytes of chunk payloads have crossed the
  // wire, `on_hold` runs, once, on the lane whose payload reached it; every
  // other payload that crosses meanwhile waits for it. The transfer stands
  // there (it cannot finish: the payload that reached the mark is not yet
  // acknowledged) while the test does what a person would. Set before the
  // transfer starts.
  std::uint64_t hold_at_bytes = 0;
  std::function<void()> on_hold;
  std::atomic<std::uint64_t> payload_bytes{0};
  std::once_flag hold_once;
  std::atomic<bool> held{false};

  // A chunk payload crossed the wire: holds the transfer when it reached
  // `hold_at_bytes`; cuts every connection when it was the one
  // `cut_after_payloads` waited for.
  void payload_crossed(std::size_t bytes) {
    const std::uint64_t total = payload_bytes += bytes;
    if (hold_at_bytes > 0 && total >= hold_at_bytes) {
      std::call_once(hold_once, [this] {
        if (on_hold) on_hold();
        held = true;
      });
    }
    int v = cut_after_payloads.load();
    while (v > 0 && !cut_after_payloads.compare_exchange_weak(v, v - 1)) {}
    if (v != 1) return;
    if (refuse_at_cut) refuse = true;
    cut_all();
  }
};

inline bool take_one(std::atomic<int>& n) {
  int v = n.load();
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

class WireStream final : public DuplexStream {
 public:
  WireStream(std::unique_ptr<DuplexStream> inner, std::shared_ptr<WireControl> ctl)
      : inner_(std::move(inner)), ctl_(std::move(ctl)) {
    std::lock_guard lk(ctl_->mu);
    ctl_->live.insert(inner_.get());
  }
  ~WireStream() override {
    std::lock_guard lk(ctl_->mu);
    ctl_->live.erase(inner_.get());
  }

  IoResult read_exact(std::span<std::uint8_t> out) override {
    auto r = inner_->read_exact(out);
    if (!r) return r;
    ctl_->read += out.size();
    // Frames arrive as header (8 bytes), then the JSON, then the payload when
    // there is one; a large one is read in growing pieces.
    if (rx_json_ == 0 && rx_payload_ == 0) {
      if (out.size() == 8) {
        rx_json_ = tr::base::load_be<std::uint32_t>(out.data());
        rx_payload_ = rx_payload_size_ = tr::base::load_be<std::uint32_t>(out.data() + 4);
      }
      return r;
    }
    const std::size_t json = std::min<std::size_t>(out.size(), rx_json_);
    rx_json_ -= static_cast<std::uint32_t>(json);
    const std::size_t payload = out.size() - json;
    if (payload > 0 && rx_payload_ > 0) {
      if (rx_payload_ == rx_payload_size_ && take_one(ctl_->corrupt_received_payloads)) out[json] ^= 0x5a;
      rx_payload_ -= static_cast<std::uint32_t>(std::min<std::size_t>(payload, rx_payload_));
      if (rx_payload_ == 0) ctl_->payload_crossed(rx_payload_size_);
    }
    return r;
  }
  IoResult write_all(tr::base::ByteView bytes) override {
    ctl_->written += bytes.size();
    if (tx_payload_ > 0 && bytes.size() == tx_payload_) {
      tx_payload_ = 0;
      IoResult r = [&] {
        if (!take_one(ctl_->corrupt_sent_payloads)) return inner_->write_all(bytes);
        tr::base::Bytes copy(bytes.begin(), bytes.end());
        copy[0] ^= 0x5a;
        return inner_->write_all(copy);
      }();
      if (r) ctl_->payload_crossed(bytes.size());
      return r;
    }
    if (bytes.size() >= 8) tx_payload_ = tr::base::load_be<std::uint32_t>(bytes.data() + 4);
    return inner_->write_all(bytes);
  }
  IoResult flush() override { return inner_->flush(); }
  void abort() override { inner_->abort(); }
  std::optional<AbortHandle> abort_handle() override { return inner_->abort_handle(); }

 private:
  std::unique_ptr<DuplexStream> inner_;
  std::shared_ptr<WireControl> ctl_;
  std::uint32_t rx_json_ = 0;     // still to come of the frame being read
  std::uint32_t rx_payload_ = 0;  // still to come of its payload
  std::uint32_t rx_payload_size_ = 0;
  std::uint32_t tx_payload_ = 0;
};

class WireConnector final : public StreamConnector {
 public:
  WireConnector(std::uint16_t port, std::shared_ptr<WireControl> ctl)
      : inner_(tr::base::SocketAddr::v4({127, 0, 0, 1}, port)), ctl_(std::move(ctl)) {}
  StreamResult connect() override {
    if (ctl_->refuse) return tr::base::Err{FileIoError(IoKind::ConnectionReset, "Connection refused")};
    auto s = inner_.connect();
    if (!s) return s;
    ctl_->connects += 1;
    return std::unique_ptr<DuplexStream>(std::make_unique<WireStream>(std::move(*s), ctl_));
  }

 private:
  TcpConnector inner_;
  std::shared_ptr<WireControl> ctl_;
};

inline std::string root_hash_for(const std::string& data, std::uint32_t chunk) {
  std::vector<std::optional<std::string>> h;
  for (std::size_t off = 0; off < data.size(); off += chunk)
    h.push_back(
        tr::base::blake3_hex(tr::base::as_bytes(data).subspan(off, std::min<std::size_t>(chunk, data.size() - off))));
  return root_hash_of(h);
}

inline void set_mtime_ms(const std::string& path, std::int64_t ms) {
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
  ::utimes(path.c_str(), tv);
}

inline TransferOpts small_chunks(std::uint64_t lanes = 4) {
  TransferOpts o;
  o.chunk_size = 65536;
  o.lanes = lanes;
  o.reconnect_secs = 10;
  return o;
}

class TransferFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    local_ = base_ + "/local";
    fs::create_directories(local_);
    start();
    ctl_ = std::make_shared<WireControl>();
    client_ = FileClient::make(std::make_shared<WireConnector>(listener_->port(), ctl_), token_);
  }

  ClientResult<TransferJob> up(const std::string& local, const std::string& path, const TransferOpts& opts,
                               std::shared_ptr<CancelToken> token = nullptr, ProgressCallback progress = nullptr) {
    if (!token) token = std::make_shared<CancelToken>();
    return upload_job(client_, "job-1", local, "r1", path, opts, token, progress);
  }
  ClientResult<TransferJob> down(const std::string& path, const std::string& local, const TransferOpts& opts,
                                 std::shared_ptr<CancelToken> token = nullptr, ProgressCallback progress = nullptr) {
    if (!token) token = std::make_shared<CancelToken>();
    return download_job(client_, "job-1", "r1", path, local, opts, token, progress);
  }
  // The job's record; a job error fails the test and gives an empty record.
  static TransferJob record(const ClientResult<TransferJob>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : TransferJob{};
  }
  static std::string error_of(const ClientResult<TransferJob>& r) {
    if (r.ok()) return "no error; status " + std::string(job_status_name(r->status)) + " " + r->error.value_or("");
    return r.error().message();
  }

  std::string local_;
  std::shared_ptr<WireControl> ctl_;
  std::shared_ptr<FileClient> client_;
};

}  // namespace tr::files::testing
