/*
 * Starts the loopback file service, registers the shared state around it, and serves connections
 * that arrive over sessions. Set-up starts the service first and fills the slot last, so whoever
 * finds a state finds a running service in it. A session connection is listed twice, with the
 * service and under its grant, so that ending either one aborts it. Outgoing handshakes have a
 * list of their own, which is emptied and aborted at the program's end.
 */
#include "tr/filecmds/files_state.hpp"

#include <cstdio>
#include <optional>

#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::filecmds {

// Returns 0 when nothing was listed. Real ids start at 1, so passing that 0 to done() erases
// nothing.
std::uint64_t PeerHandshakes::begin(std::optional<files::AbortHandle> abort) {
  if (!abort) return 0;
  {
    std::lock_guard lock(mu_);
    // The test and the insertion share one lock with abort_all: a handshake is either in the list
    // it takes or sees ended_ here and is aborted below.
    if (!ended_) {
      open_.emplace(next_, std::move(*abort));
      return next_++;
    }
  }
  (*abort)();
  return 0;
}

void PeerHandshakes::done(std::uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
}

void PeerHandshakes::abort_all() {
  std::map<std::uint64_t, files::AbortHandle> open;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Taken out under the lock and aborted after it, so a handshake that wakes up and calls done()
    // does not wait for the whole loop; its id is then simply no longer found.
    open.swap(open_);
  }
  for (auto& [id, abort] : open) abort();
}

void abort_peer_handshakes(const FilesStateSlot& slot) {
  if (auto state = slot.get()) state->handshakes.abort_all();
}

base::Result<FileService, files::FileIoError> start_file_service(const files::FilesSettings& settings) {
  const auto secret = base::random_array<32>();
  FileService service;
  service.token = base::to_hex(secret);
  files::FileServerConfig config;
  config.roots = settings.roots;
  config.token = service.token;
  config.perms = settings.perms;
  config.symlinks = settings.symlinks;
  service.server = files::probe_case_sensitivity(std::move(config));
  auto listener = files::FileListener::start(service.server);
  if (!listener) return base::Err{listener.error()};
  // The port is known only once the listener has started, since the system picks it.
  service.address = base::SocketAddr::v4({127, 0, 0, 1}, (*listener)->port());
  service.listener = std::move(*listener);
  return service;
}

std::string address_text(const base::SocketAddr& address) { return address.to_string(); }

CarriedConnections::~CarriedConnections() {
  // No lock: nothing else can hold this object any more.
  for (auto& [id, abort] : live_) abort();
}

// Ids are not reused, so a late remove() cannot strike another connection's entry.
std::uint64_t CarriedConnections::add(files::AbortHandle abort) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_++;
  live_.emplace(id, std::move(abort));
  return id;
}

void CarriedConnections::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

std::size_t CarriedConnections::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

files::IoResult serve_session_files_conn(const FilesStateSlot& slot, const SharePeer& peer,
                                         std::unique_ptr<files::DuplexStream> stream) {
  auto state = slot.get();
  if (!state) return {};  // dropping the stream closes it
  std::shared_ptr<files::FileServer> server;
  // Weak on purpose: a strong pointer would keep the list alive after its service is replaced, and
  // the destructor that aborts this very connection would not run.
  std::weak_ptr<CarriedConnections> carried;
  std::optional<std::uint64_t> entry;
  const std::shared_ptr<ShareGrants> grants = state->grants;
  // A stream that cannot be broken from outside could outlive a revoked
  // share: it is not served.
  auto abort = stream->abort_handle();
  if (!abort || !grants) return {};
  {
    // Registered under the lock that a replacement takes too: a service
    // replaced after this point finds the stream listed and aborts it.
    std::lock_guard lock(state->mu);
    server = state->service.server;
    if (!server) return {};
    entry = state->service.carried->add(*abort);
    carried = state->service.carried;
  }
  // Serving can last long; letting go here keeps this connection from holding FilesState, and with
  // it the service, alive.
  state.reset();
  // The grant check and the listing under the grant are one step, so a grant
  // ended at any moment after it also ends this connection.
  std::optional<std::uint64_t> granted;
  // Uploads count as the device's, however many codes it was given.
  auto served = files::serve_files_conn_admitted(
      std::move(server), std::move(stream), [&](const std::string& token) -> std::optional<files::UploadHolder> {
        // Session and device come from the session's own knowledge of the peer; only the token
        // comes from the other end. An empty result refuses the connection.
        granted = grants->admit(token, peer.session_id, peer.device_id, *abort);
        if (!granted) return std::nullopt;
        return files::device_holder(peer.device_id);
      });
  // A refused connection was never listed under a grant, so there is nothing to release.
  if (granted) grants->release(*granted);
  // If the service has been replaced and its list is gone, the entry went with it.
  if (auto still = carried.lock()) still->remove(*entry);
  return served;
}

void setup_file_service(FilesStateSlot& slot, const std::filesystem::path& data_dir,
                        std::shared_ptr<ipc::EventSink> events, std::shared_ptr<PeerQueues> peer_queues,
                        std::shared_ptr<session_files::SessionFileLinks> session_links) {
  const auto path = data_dir / files::kFilesSettingsFile;
  files::FilesSettings settings = files::load_files_settings(path);
  auto service = start_file_service(settings);
  // The slot stays empty on this path, so commands that need the state answer with the
  // state-missing text.
  if (!service) {
    std::fprintf(stderr, "tovak-remote: file service failed to start: %s\n", service.error().text.c_str());
    return;
  }
  auto state = std::make_shared<FilesState>();
  state->app = std::move(events);
  state->settings_path = path;
  state->peer_queues = std::move(peer_queues);
  state->session_links = std::move(session_links);
  // The callback holds the event sink and not the state: the state owns the grants, which own the
  // callback, so capturing the state would form a cycle that is never freed. It reads state->app
  // because events was moved from above.
  state->grants = std::make_shared<ShareGrants>([events = state->app](const std::vector<ShareGrantInfo>& grants) {
    if (events) (void)events->emit(kShareGrantsEvent, base::dump_json(share_grants_json(grants)));
  });
  state->settings = std::move(settings);
  state->service = std::move(*service);
  // Comes last, since other threads can use the state as soon as it is in the slot.
  slot.set(std::move(state));
}

base::Result<std::shared_ptr<files::FileClient>, std::string> find_peer(FilesState& state, const std::string& peer) {
  std::lock_guard lock(state.mu);
  auto it = state.peers.find(peer);
  if (it == state.peers.end()) return base::Err{"unknown peer " + peer};
  return it->second.client;
}

}  // namespace tr::filecmds
