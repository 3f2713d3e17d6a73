/*
 * Ties a session's other computer to this computer's file service, both for serving its
 * connections and for making and ending its grants. The grant calls look the service up in the
 * shared slot each time, so a grantor may be built before the service is registered.
 */
#include "cliphandoff_file_shares.hpp"

namespace tr::app {

namespace {

// Serving a connection and issuing a grant both build the peer here, so the two describe it alike.
filecmds::SharePeer share_peer(const std::string& session_id, const session_files::SessionPeer& peer) {
  return filecmds::SharePeer{session_id, peer.device_id, peer.device_name};
}

class FilesGrantor final : public cliphandoff::ShareGrantor {
 public:
  explicit FilesGrantor(std::shared_ptr<filecmds::FilesStateSlot> files) : files_(std::move(files)) {}

  std::optional<std::string> grant(const std::string& session_id, const session_files::SessionPeer& peer) override {
    auto state = files_->get();
    if (!state) return std::nullopt;
    return state->grants->issue(share_peer(session_id, peer)).token;
  }

  void deny(const std::string& session_id, const session_files::SessionPeer& peer) override {
    // Revokes by session and device id; the device name plays no part.
    if (auto state = files_->get()) state->grants->revoke_peer(session_id, peer.device_id);
  }

 private:
  std::shared_ptr<filecmds::FilesStateSlot> files_;
};

}  // namespace

cliphandoff::SharedFolderServer session_shared_folders(std::shared_ptr<filecmds::FilesStateSlot> files) {
  // The returned function shares ownership of the slot, which must not be null because each call
  // dereferences it.
  return [files = std::move(files)](const std::string& session_id, const session_files::SessionPeer& peer,
                                    std::unique_ptr<files::DuplexStream> stream) {
    return filecmds::serve_session_files_conn(*files, share_peer(session_id, peer), std::move(stream));
  };
}

std::shared_ptr<cliphandoff::ShareGrantor> file_share_grantor(std::shared_ptr<filecmds::FilesStateSlot> files) {
  return std::make_shared<FilesGrantor>(std::move(files));
}

void end_session_file_shares(const filecmds::FilesStateSlot& files, std::string_view session_id) {
  if (auto state = files.get()) state->grants->end_session(session_id);
}

}  // namespace tr::app
