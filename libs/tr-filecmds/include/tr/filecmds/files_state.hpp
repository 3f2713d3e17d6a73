#pragma once
// The local file service (a loopback TCP listener guarded by a random session
// token, serving this computer's shared folders) and FilesState, the one
// state every file command looks up.
//
// Lock order: the FilesState lock before a TransferQueue lock. Connecting to
// a peer, stopping a replaced service and talking to a peer happen outside
// the FilesState lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/base/socket_addr.hpp"
#include "tr/files/client.hpp"
#include "tr/files/file_listener.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/settings.hpp"
#include "tr/files/stream.hpp"
#include "tr/filecmds/share_grants.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/session_files/endpoint.hpp"

namespace tr::files {
class TransferQueue;
}

namespace tr::filecmds {

// The connections a file service serves over sessions' reliable streams.
// Dropping it aborts every one still listed, as dropping the TCP listener
// closes its connections.
class CarriedConnections {
 public:
  CarriedConnections() = default;
  CarriedConnections(const CarriedConnections&) = delete;
  CarriedConnections& operator=(const CarriedConnections&) = delete;
  ~CarriedConnections();
  std::uint64_t add(files::AbortHandle abort);
  void remove(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, files::AbortHandle> live_;
};

// A running local file service. Dropping it closes its listener and every
// connection it accepted or was handed over a session, so a replaced share
// stops serving at once.
struct FileService {
  std::string token;  // 64 lower-case hex digits
  base::SocketAddr address;
  std::shared_ptr<files::FileServer> server;
  std::unique_ptr<files::FileListener> listener;
  std::shared_ptr<CarriedConnections> carried = std::make_shared<CarriedConnections>();
};

// A fresh token (32 random bytes) and a listener on 127.0.0.1 at a port the
// system chooses, serving a copy of the settings' folders, rights and
// symbolic-link policy.
base::Result<FileService, files::FileIoError> start_file_service(const files::FilesSettings& settings);

// "a.b.c.d:port" or "[v6]:port".
std::string address_text(const base::SocketAddr& address);

struct PeerEntry {
  base::SocketAddr address;  // unset for a peer reached over a session
  std::shared_ptr<files::FileClient> client;
  std::string session;  // the session whose link carries it; empty over TCP
};

// peer_connect's address for the other computer of a live session:
// "session:{session id}". The connection runs over the session's file
// stream endpoint (tr/session_files) to that computer's local file service,
// which opens only to the access code its person granted for this session
// and this computer.
inline constexpr std::string_view kSessionPeerPrefix = "session:";

// The transfer queue of a connected peer is made, stopped and tuned here; the
// transfer component supplies the implementation. Without one, peers have no
// queue.
class PeerQueues {
 public:
  virtual ~PeerQueues() = default;
  // Makes the peer's queue and starts its thread; its events go to `events`
  // as "files://queue" for `peer`, naming `session` (empty: the peer is not
  // reached over a session).
  virtual base::Result<std::shared_ptr<files::TransferQueue>, std::string> start(
      const std::string& peer, const std::string& session, std::shared_ptr<files::FileClient> client,
      std::uint64_t max_active, std::shared_ptr<ipc::EventSink> events) = 0;
  virtual void stop(files::TransferQueue& queue) = 0;
  virtual void set_max_active(files::TransferQueue& queue, std::uint64_t max_active) = 0;
};

// A previewed folder sync (defined with the sync commands).
struct StoredSyncPlan;

// The first connections peer_connect is opening. At the program's end they
// are aborted, so that a peer that does not answer does not hold the end for
// the stream's time-out.
class PeerHandshakes {
 public:
  // Listed until done(); aborted at once when the end has come.
  std::uint64_t begin(std::optional<files::AbortHandle> abort);
  void done(std::uint64_t id);
  // Aborts every handshake under way, and every later one as it begins.
  void abort_all();

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, files::AbortHandle> open_;
};

struct FilesState {
  std::shared_ptr<ipc::EventSink> app;  // events to every window
  std::filesystem::path settings_path;  // files.json
  std::shared_ptr<PeerQueues> peer_queues;
  // The sessions' file stream endpoints; none: no session has a file link.
  std::shared_ptr<session_files::SessionFileLinks> session_links;
  // The access codes given to the other computers of sessions; its own lock.
  std::shared_ptr<ShareGrants> grants = std::make_shared<ShareGrants>();
  PeerHandshakes handshakes;  // its own lock

  std::mutex mu;  // guards everything below
  files::FilesSettings settings;
  FileService service;
  std::map<std::string, PeerEntry> peers;
  std::map<std::string, std::shared_ptr<files::TransferQueue>> queues;
  std::map<std::string, std::shared_ptr<StoredSyncPlan>> plans;
  std::map<std::string, std::shared_ptr<files::CancelToken>> runs;
  std::uint64_t next_number = 1;  // shared by "peer-{}" and "plan-{}"

  // "{prefix}-{n}" with the next number; call with `mu` held.
  std::string take_id(std::string_view prefix) { return std::string(prefix) + "-" + std::to_string(next_number++); }
};

// Where start-up registers FilesState; empty until then (or for good, when
// the file service could not start).
class FilesStateSlot {
 public:
  void set(std::shared_ptr<FilesState> state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  std::shared_ptr<FilesState> get() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FilesState> state_;
};

// At the program's end: the peer_connect handshakes under way give up.
void abort_peer_handshakes(const FilesStateSlot& slot);

// Start-up's last step: reads files.json in `data_dir` (the defaults when it
// is missing or invalid), starts the service and registers FilesState, whose
// grants tell `events` of every change as "files://share-grants". On
// failure writes "tovak-remote: file service failed to start: {}" to standard
// error and registers nothing.
void setup_file_service(FilesStateSlot& slot, const std::filesystem::path& data_dir,
                        std::shared_ptr<ipc::EventSink> events, std::shared_ptr<PeerQueues> peer_queues = nullptr,
                        std::shared_ptr<session_files::SessionFileLinks> session_links = nullptr);

// Serves one connection that `peer` (the other computer of its session)
// opened to this computer's shared folders, with the folders and rights of
// the current local file service, until the connection ends, that service is
// replaced or the grant it opened with ends. Its hello must carry the code of
// a grant for this session and this device; the service's own token is
// refused. Without a registered FilesState the stream is closed unserved.
files::IoResult serve_session_files_conn(const FilesStateSlot& slot, const SharePeer& peer,
                                         std::unique_ptr<files::DuplexStream> stream);

// The peer's client, or "unknown peer {}". Takes the lock only for the look-up.
base::Result<std::shared_ptr<files::FileClient>, std::string> find_peer(FilesState& state, const std::string& peer);

}  // namespace tr::filecmds
