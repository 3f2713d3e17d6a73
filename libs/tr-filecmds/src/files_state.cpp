#include "tr/filecmds/files_state.hpp"

#include <cstdio>

#include "tr/base/hex.hpp"
#include "tr/base/random.hpp"

namespace tr::filecmds {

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
  service.address = base::SocketAddr::v4({127, 0, 0, 1}, (*listener)->port());
  service.listener = std::move(*listener);
  return service;
}

std::string address_text(const base::SocketAddr& address) { return address.to_string(); }

void setup_file_service(FilesStateSlot& slot, const std::filesystem::path& data_dir,
                        std::shared_ptr<ipc::EventSink> events, std::shared_ptr<PeerQueues> peer_queues) {
  const auto path = data_dir / files::kFilesSettingsFile;
  files::FilesSettings settings = files::load_files_settings(path);
  auto service = start_file_service(settings);
  if (!service) {
    std::fprintf(stderr, "tovak-remote: file service failed to start: %s\n", service.error().text.c_str());
    return;
  }
  auto state = std::make_shared<FilesState>();
  state->app = std::move(events);
  state->settings_path = path;
  state->peer_queues = std::move(peer_queues);
  state->settings = std::move(settings);
  state->service = std::move(*service);
  slot.set(std::move(state));
}

base::Result<std::shared_ptr<files::FileClient>, std::string> find_peer(FilesState& state, const std::string& peer) {
  std::lock_guard lock(state.mu);
  auto it = state.peers.find(peer);
  if (it == state.peers.end()) return base::Err{"unknown peer " + peer};
  return it->second.client;
}

}  // namespace tr::filecmds
