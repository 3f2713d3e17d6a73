#pragma once
// Two computers with a live session between them, for file transfers over
// the session's link: the headless engine node hosts (in its own process,
// sharing one folder through its local file service), this process views,
// attaches its clipboard hand-off as the application does, asks the host for
// its shared folders and connects a file peer "session:{id}" with the code
// the host granted, through the file commands. The host's person allows
// every ask at once, or answers through the node's lines. All session
// traffic goes through a UDP relay stand-in whose impairment the caller sets
// (random loss), so the sealed link sees what a poor network does.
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
class SecretWatch;

class CountingSink final : public stream::DatagramSink {
 public:
  CountingSink(std::unique_ptr<stream::DatagramSink> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes,
               std::shared_ptr<SecretWatch> watch)
      : inner_(std::move(inner)), bytes_(std::move(bytes)), watch_(std::move(watch)) {}
  base::Result<void, stream::IoError> send_datagram(base::ByteView b) override;
  void send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) override;

 private:
  std::unique_ptr<stream::DatagramSink> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
  std::shared_ptr<SecretWatch> watch_;
};

// Looks for a secret in every datagram this computer's hand-off sends or
// receives over a session's link (before sealing, after opening): a window
// of 16 of its characters in one datagram counts, so a secret split across
// two datagrams is still seen.
class SecretWatch {
 public:
  void watch(const std::string& secret) {
    std::lock_guard lock(mu_);
    windows_.clear();
    for (std::size_t i = 0; i + kWindow <= secret.size(); ++i) windows_.push_back(secret.substr(i, kWindow));
  }
  void look(base::ByteView datagram) {
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    std::lock_guard lock(mu_);
    for (const auto& w : windows_) {
      if (text.find(w) != std::string_view::npos) seen_ = true;
    }
  }
  bool seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_ = false;
  }

 private:
  static constexpr std::size_t kWindow = 16;
  mutable std::mutex mu_;
  std::vector<std::string> windows_;
  bool seen_ = false;
};

inline base::Result<void, stream::IoError> CountingSink::send_datagram(base::ByteView b) {
  bytes_->fetch_add(b.size(), std::memory_order_relaxed);
  watch_->look(b);
  return inner_->send_datagram(b);
}

inline void CountingSink::send_datagrams(base::ByteView buffer, std::span<const std::size_t> ends) {
  if (!ends.empty()) bytes_->fetch_add(ends.back(), std::memory_order_relaxed);
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    if (end < start || end > buffer.size()) break;
    watch_->look(buffer.subspan(start, end - start));
    start = end;
  }
  inner_->send_datagrams(buffer, ends);
}

class CountingLinks final : public session_files::SessionLinks {
 public:
  CountingLinks(std::shared_ptr<session_files::SessionLinks> inner, std::shared_ptr<std::atomic<std::uint64_t>> bytes,
                std::shared_ptr<SecretWatch> watch)
      : inner_(std::move(inner)), bytes_(std::move(bytes)), watch_(std::move(watch)) {}
  base::Result<std::optional<session_files::SessionLinkEnds>, std::string> find(const std::string& id) override {
    auto found = inner_->find(id);
    if (found && *found) {
      (*found)->make_sink = [inner = std::move((*found)->make_sink), bytes = bytes_, watch = watch_] {
        return std::make_unique<CountingSink>(inner(), bytes, watch);
      };
      (*found)->receive = [inner = std::move((*found)->receive), watch = watch_](
                              std::vector<base::Bytes>& out, std::size_t max, std::chrono::milliseconds wait) {
        const std::size_t first = out.size();
        const std::size_t n = inner(out, max, wait);
        for (std::size_t i = first; i < out.size(); ++i) watch->look(out[i]);
        return n;
      };
    }
    return found;
  }

 private:
  std::shared_ptr<session_files::SessionLinks> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_;
  std::shared_ptr<SecretWatch> watch_;
};

// File peers over the hand-off's link, as the application wires them.
class HandoffSessionFiles final : public session_files::SessionFileLinks {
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

// A viewer engine of this process: its own device (data folder, key,
// registration) and clipboard hand-off.
struct ViewerDevice {
  testsupport::TempDir dir{"tr-files-view"};
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<cliphandoff::CliphandoffState> handoff = std::make_shared<cliphandoff::CliphandoffState>();
  std::string device_id;

  // Empty on success, else what failed. The rendezvous is $TR_RDV.
  std::string start() {
    auto store = engine::load_store(dir.path());
    if (!store) return store.error().text;
    auto worker = engine::start_rdv_worker(dir.path(), store->data.device_name);
    if (!worker) return worker.error();
    auto quiet = std::make_shared<QuietEvents>();
    auto hosting = engine::make_hosting_state(*worker, quiet);
    engine = std::make_shared<engine::Engine>(std::nullopt, quiet, std::move(*store), hosting, false);
    auto identity = engine->get_identity();
    if (!identity) return identity.error().text;
    device_id = identity->device_id;
    return "";
  }

  // A new session to the host, its hand-off attached on this side through
  // `links` (the engine's own when null).
  base::Result<std::string, std::string> connect(const std::string& host_id, const std::string& code,
                                                 std::shared_ptr<session_files::SessionLinks> links = nullptr) {
    auto connected = engine->connect(engine::ConnectRequest{host_id, code, engine::SecretKind::OneTimeCode});
    if (!connected) return base::Err{connected.error().text};
    const std::string session = connected->session_id;
    cliphandoff::AttachEnv env;
    env.state = handoff;
    auto engine_ref = engine;
    env.links = links ? std::move(links) : app::engine_session_links([engine_ref] { return engine_ref; });
    cliphandoff::attach_cliphandoff(env, session);
    if (!handoff->find(session)) return base::Err{std::string("the viewer's hand-off did not attach")};
    return session;
  }

  // The session goes away as the application sees it end: the hand-off is
  // torn down (every stream over it fails at once), then the session ends.
  void end(const std::string& session) {
    handoff->remove(session);
    (void)engine->end_session(session);
  }

  // Asks the host's person for its shared folders: the code granted, or the refusal.
  base::Result<std::string, std::string> ask(const std::string& session) {
    auto link = cliphandoff::cliphandoff_session_link(*handoff, session);
    if (!link) return base::Err{link.error()};
    return cliphandoff::ask_shared_folders(**link);
  }

  // A hello over the session's link to the host's shared folders with `code`:
  // its refusal's text, or empty when it was let in.
  std::string hello(const std::string& session, const std::string& code) {
    auto connector = cliphandoff::shared_folders_connector(*handoff, session);
    if (!connector) return connector.error();
    auto stream = (*connector)->connect();
    if (!stream) return stream.error().text;
    auto conn = files::client_hello(std::move(*stream), code);
    return conn ? "" : conn.error().message();
  }
};

struct TwoComputers {
  test::RdvTestService rdv;
  testsupport::UdpRelay relay;
  testsupport::TempDir host_dir{"tr-files-host"}, share{"tr-files-share"}, local{"tr-files-local"};
  std::optional<testsupport::EnvVar> loopback, relay_only;
  std::unique_ptr<testsupport::ChildProcess> host;
  // The host's device, its one-time code and its file service's own token
  // (which must never leave it).
  std::string device_id, code, own_token;
  ViewerDevice viewer;
  std::shared_ptr<engine::Engine>& engine = viewer.engine;
  std::shared_ptr<cliphandoff::CliphandoffState>& handoff = viewer.handoff;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SecretWatch> own_token_watch = std::make_shared<SecretWatch>();
  std::shared_ptr<FilesStateSlot> files = std::make_shared<FilesStateSlot>();
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  std::string session;

  // Empty on success, else what failed. `allow_every_ask`: the host's person
  // allows every ask at once; else the caller answers through the node's lines.
  std::string start(bool allow_every_ask = true) {
    if (!fs::exists(node_path())) return "no engine node at " + node_path();
    loopback.emplace("TR_LINK_LOOPBACK", "1");
    relay_only.emplace("TR_LINK", "relay");  // every datagram through the impaired relay
    if (!rdv.start()) return "rendezvous stand-in did not start";
    rdv.set_relay({relay.address()});
    std::vector<std::string> env{"TR_LINK_LOOPBACK=1", "TR_LINK=relay", "TR_NODE_FILES=" + share.path().string()};
    if (allow_every_ask) env.push_back("TR_NODE_SHARE=allow");
    host = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{node_path(), host_dir.path().string(), rdv.base_url(), "host"}, env);
    device_id = host->line_starting("id ").value_or("");
    code = host->line_starting("code ").value_or("");
    own_token = host->line_starting("files-token ").value_or("");
    if (device_id.empty() || own_token.empty()) return "the host node did not start";
    own_token_watch->watch(own_token);
    ::setenv("TR_RDV", rdv.base_url().c_str(), 1);
    if (auto started = viewer.start(); !started.empty()) return started;
    const fs::path data = viewer.dir.path() / "data";
    fs::create_directories(data);
    setup_file_service(*files, data, events, nullptr, std::make_shared<HandoffSessionFiles>(handoff));
    if (!files->get()) return "the viewer's file service did not start";
    return "";
  }

  // A new session, its hand-off attached on this side (the host attaches on
  // its own when it sees the session).
  std::string connect_session() {
    auto engine_ref = engine;
    auto connected =
        viewer.connect(device_id, code,
                       std::make_shared<CountingLinks>(app::engine_session_links([engine_ref] { return engine_ref; }),
                                                       sent_bytes, own_token_watch));
    if (!connected) return connected.error();
    session = *connected;
    if (host->line_starting("live ", 60s) != session) return "the host did not report the session";
    return "";
  }

  // The session goes away as the application sees it end. The host notices
  // on its own; the next session has an id (and a stream endpoint) of its
  // own, so nothing waits for that here.
  void end_session() {
    if (session.empty()) return;
    viewer.end(session);
    session.clear();
  }

  // peer_connect "session:{id}" with `code`; the peer's client.
  base::Result<std::shared_ptr<files::FileClient>, std::string> connect_peer(const std::string& code) {
    FilesCommandEnv env;
    env.state = files;
    const std::vector<base::Json> args{base::Json("session:" + session), base::Json(code)};
    auto peer = run_files_command(env, "peer_connect", args);
    if (!peer) return base::Err{std::move(peer).error()};
    return find_peer(*files->get(), (*peer)["peer"].get<std::string>());
  }

  // Asks the host (whose person allows every ask) and connects with the
  // code it grants. The host attaches its side when it notices the session;
  // the first streams wait for it (the link retransmits until it answers).
  base::Result<std::shared_ptr<files::FileClient>, std::string> connect_peer() {
    auto granted = viewer.ask(session);
    if (!granted) return base::Err{"the host did not grant its folders: " + granted.error()};
    return connect_peer(*granted);
  }

  ~TwoComputers() {
    if (engine && !session.empty()) viewer.end(session);
    files->set(nullptr);
  }
};

inline files::ProgressCallback no_progress() {
  return [](const files::TransferJob&) {};
}

}  // namespace tr::filecmds::e2e
