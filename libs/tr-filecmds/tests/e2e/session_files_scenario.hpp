#pragma once
// Two computers with a live session between them, for file transfers over
// the session's link: the headless engine node hosts (in its own process,
// sharing one folder through its local file service), this process views,
// attaches its clipboard hand-off as the application does and connects a file
// peer "session:{id}" with the host's token through the file commands. All
// session traffic goes through a UDP relay stand-in whose impairment the
// caller sets (random loss), so the sealed link sees what a poor network does.
//
// Shared by the two-process tests and the release-built run of the same
// scenario at full size (bench/).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cliphandoff_engine_links.hpp"
#include "tr/base/blake3.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/engine/engine.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/remote.hpp"
#include "tr/engine/store.hpp"
#include "tr/filecmds/files_commands.hpp"
#include "tr/files/transfer.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/stream/datagram_sink.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/child_process.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/udp_fixtures.hpp"

namespace tr::filecmds::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the bytes of every datagram this computer's hand-off endpoint hands
// to the session's link: the bytes an upload puts on the wire, retransmissions
// and stream headers included (sealing adds a fixed amount per datagram).
class CountingSink final : public stream::DatagramSink {
 public:
  CountingSink(std::unique_ptr<stream::DatagramSink> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes)
      : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
  base::Result<void, stream::IoError> send_datagram(base::ByteView b) override {
    bytes_->fetch_add(b.size(), std::memory_order_relaxed);
    return inner_->send_datagram(b);
  }
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override {
    if (!ends.empty()) bytes_->fetch_add(ends.back(), std::memory_order_relaxed);
    inner_->send_datagrams(buffer, ends);
  }

 private:
  std::unique_ptr<stream::DatagramSink> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
};

class CountingLinks final : public cliphandoff::SessionLinks {
 public:
  CountingLinks(std::shared_ptr<cliphandoff::SessionLinks> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes)
      : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
  base::Result<std::optional<cliphandoff::SessionLinkEnds>, std::string> find(const std::string& id) override {
    auto found = inner_->find(id);
    if (found && *found) (*found)->sink = std::make_unique<CountingSink>(std::move((*found)->sink), bytes_);
    return found;
  }

 private:
  std::shared_ptr<cliphandoff::SessionLinks> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
};

// File peers over the hand-off's link, as the application wires them.
class HandoffSessionFiles final : public SessionFileLinks {
 public:
  explicit HandoffSessionFiles(std::shared_ptr<cliphandoff::CliphandoffState> state) : state_(std::move(state)) {}
  base::Result<std::shared_ptr<files::StreamConnector>, std::string> connector(const std::string& id) override {
    return cliphandoff::shared_folders_connector(*state_, id);
  }

 private:
  std::shared_ptr<cliphandoff::CliphandoffState> state_;
};

class QuietEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent&) override {}
  void session_stats(const session::SessionStatsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
};

// Random-looking bytes from a seed, written in 1 MiB blocks.
inline void write_random_file(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// BLAKE3 of a whole file, read in pieces; empty when it cannot be read.
inline std::string file_blake3(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  base::Blake3 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    h.update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const auto d = h.finalize();
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline std::string node_path() { return std::string(TR_BINARY_DIR) + "/tests/support/tr-engine-node/tr-engine-node"; }

struct TwoComputers {
  test::RdvTestService rdv;
  testsupport::UdpRelay relay;
  testsupport::TempDir host_dir{"tr-files-host"}, view_dir{"tr-files-view"}, share{"tr-files-share"},
      local{"tr-files-local"};
  std::optional<testsupport::EnvVar> loopback, relay_only;
  std::unique_ptr<testsupport::ChildProcess> host;
  std::string device_id, code, token;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<cliphandoff::CliphandoffState> handoff = std::make_shared<cliphandoff::CliphandoffState>();
  std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<FilesStateSlot> files = std::make_shared<FilesStateSlot>();
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  std::string session;

  // Empty on success, else what failed.
  std::string start() {
    if (!fs::exists(node_path())) return "no engine node at " + node_path();
    loopback.emplace("TR_LINK_LOOPBACK", "1");
    relay_only.emplace("TR_LINK", "relay");  // every datagram through the impaired relay
    if (!rdv.start()) return "rendezvous stand-in did not start";
    rdv.set_relay({relay.address()});
    host = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{node_path(), host_dir.path().string(), rdv.base_url(), "host"},
        std::vector<std::string>{"TR_LINK_LOOPBACK=1", "TR_LINK=relay", "TR_NODE_FILES=" + share.path().string()});
    device_id = host->line_starting("id ").value_or("");
    code = host->line_starting("code ").value_or("");
    token = host->line_starting("files-token ").value_or("");
    if (device_id.empty() || token.empty()) return "the host node did not start";
    ::setenv("TR_RDV", rdv.base_url().c_str(), 1);
    auto store = engine::load_store(view_dir.path());
    if (!store) return store.error().text;
    auto worker = engine::start_rdv_worker(view_dir.path(), store->data.device_name);
    if (!worker) return worker.error();
    auto quiet = std::make_shared<QuietEvents>();
    auto hosting = engine::make_hosting_state(*worker, quiet);
    engine = std::make_shared<engine::Engine>(std::nullopt, quiet, std::move(*store), hosting, false);
    const fs::path data = view_dir.path() / "data";
    fs::create_directories(data);
    setup_file_service(*files, data, events, nullptr, std::make_shared<HandoffSessionFiles>(handoff));
    if (!files->get()) return "the viewer's file service did not start";
    return "";
  }

  // A new session, its hand-off attached on this side (the host attaches on
  // its own when it sees the session).
  std::string connect_session() {
    auto connected = engine->connect(engine::ConnectRequest{device_id, code, engine::SecretKind::OneTimeCode});
    if (!connected) return connected.error().text;
    session = connected->session_id;
    if (host->line_starting("live ", 60s) != session) return "the host did not report the session";
    cliphandoff::AttachEnv env;
    env.state = handoff;
    auto engine_ref = engine;
    env.links = std::make_shared<CountingLinks>(app::engine_session_links([engine_ref] { return engine_ref; }),
                                                sent_bytes);
    cliphandoff::attach_cliphandoff(env, session);
    if (!handoff->find(session)) return "the viewer's hand-off did not attach";
    return "";
  }

  // The session goes away as the application sees it end: the hand-off is
  // torn down (every stream over it fails at once), then the session ends.
  void end_session() {
    if (session.empty()) return;
    handoff->remove(session);
    (void)engine->end_session(session);
    // The host notices on its own; the next session has an id (and a stream
    // endpoint) of its own, so nothing waits for that here.
    session.clear();
  }

  // peer_connect "session:{id}" with the host's token; the peer's client.
  base::Result<std::shared_ptr<files::FileClient>, std::string> connect_peer() {
    FilesCommandEnv env;
    env.state = files;
    const std::vector<base::Json> args{base::Json("session:" + session), base::Json(token)};
    // The host attaches its side when it notices the session; the first
    // streams wait for it (the link retransmits until it answers).
    auto peer = run_files_command(env, "peer_connect", args);
    if (!peer) return base::Err{std::move(peer).error()};
    return find_peer(*files->get(), (*peer)["peer"].get<std::string>());
  }

  ~TwoComputers() {
    if (engine && !session.empty()) {
      handoff->remove(session);
      (void)engine->end_session(session);
    }
    files->set(nullptr);
  }
};

inline files::ProgressCallback no_progress() {
  return [](const files::TransferJob&) {};
}

}  // namespace tr::filecmds::e2e
