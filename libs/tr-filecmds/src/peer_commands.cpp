// files_link, peer_connect, peer_disconnect.
#include "commands.hpp"

namespace tr::filecmds {

base::Json root_infos_json(const std::vector<files::RootInfo>& roots) {
  base::Json out = base::Json::array();
  for (const auto& r : roots) {
    base::Json o = base::Json::object();
    o["id"] = r.id;
    o["label"] = r.label;
    o["writable"] = r.writable;
    out.push_back(std::move(o));
  }
  return out;
}

base::Json perms_json(const files::Perms& p) {
  base::Json o = base::Json::object();
  o["read"] = p.read;
  o["write"] = p.write;
  o["delete"] = p.delete_;
  return o;
}

FilesResult files_link(FilesState& state, const Args&) {
  std::lock_guard lock(state.mu);
  base::Json out = base::Json::object();
  out["address"] = address_text(state.service.address);
  out["token"] = state.service.token;
  return out;
}

// The handshake runs without the FilesState lock, so other file commands
// never wait for a slow or silent peer, and a peer that fails it is never
// registered.
//
// "session:{id}" reaches the other computer of a live session over the
// session's link; the token is the share code its person granted this
// computer for that session (files_share_ask, or a code they handed over),
// which its service accepts only over that session and from this computer.
FilesResult peer_connect(FilesState& state, const Args& args) {
  const std::string& address_arg = text_arg(args, 0);
  std::string token = text_arg(args, 1);
  base::SocketAddr address;
  std::string session;
  std::shared_ptr<files::StreamConnector> connector;
  std::shared_ptr<session_files::SessionFileLinks> session_links;
  const bool over_session = address_arg.starts_with(kSessionPeerPrefix);
  if (over_session) {
    session = address_arg.substr(kSessionPeerPrefix.size());
    {
      std::lock_guard lock(state.mu);
      session_links = state.session_links;
    }
    if (!session_links) return base::Err{std::string(kNoFileLinkText)};
    // Asked outside the FilesState lock: the hand-off has locks of its own.
    auto found = session_links->connector(session);
    if (!found) return base::Err{std::move(found).error()};
    connector = std::move(*found);
  }
  std::string peer;
  std::vector<files::RootInfo> local_roots;
  std::string listening;
  {
    std::lock_guard lock(state.mu);
    if (over_session) {
      // Nothing to parse: the session named the computer.
    } else if (address_arg == "loopback") {
      address = state.service.address;
      token = state.service.token;
    } else {
      auto parsed = base::SocketAddr::parse(address_arg);
      if (!parsed) return base::Err{"bad address " + address_arg + " (host:port)"};
      address = *parsed;
    }
    peer = state.take_id("peer");
    local_roots = files::local_root_infos(state.settings);
    listening = address_text(state.service.address);
  }

  if (!connector) connector = std::make_shared<files::TcpConnector>(address, files::kPeerConnectTimeout);
  auto client = files::FileClient::make(std::move(connector), token);
  // Over a session, a file link that broke under the handshake is said in
  // the program's words.
  auto failed = [&](std::string text) {
    return base::Err{over_session ? session_files::file_link_failure_text(std::move(text)) : std::move(text)};
  };
  auto stream = client->connector()->connect();
  if (!stream) return failed(files::FileClientError::connection(stream.error()).message());
  const std::uint64_t handshake = state.handshakes.begin((*stream)->abort_handle());
  auto conn = files::client_hello(std::move(*stream), token);
  state.handshakes.done(handshake);
  if (!conn) return failed(conn.error().message());
  const auto remote_roots = conn->roots;
  const auto remote_perms = conn->perms;
  client->put_idle(std::move(*conn));

  bool is_self = false;
  {
    std::lock_guard lock(state.mu);
    is_self = !over_session && address == state.service.address;
    std::shared_ptr<files::TransferQueue> queue;
    if (state.peer_queues) {
      auto started = state.peer_queues->start(peer, session, client,
                                              std::max<std::uint64_t>(state.settings.max_active, 1), state.app);
      if (!started) return base::Err{started.error()};
      queue = std::move(*started);
    }
    state.peers[peer] = PeerEntry{address, client, session};
    if (queue) state.queues[peer] = std::move(queue);
  }

  base::Json out = base::Json::object();
  out["peer"] = peer;
  out["isSelf"] = is_self;
  out["perms"] = perms_json(remote_perms);
  out["roots"] = root_infos_json(remote_roots);
  out["localRoots"] = root_infos_json(local_roots);
  out["listening"] = listening;
  return out;
}

FilesResult peer_disconnect(FilesState& state, const Args& args) {
  const std::string& peer = text_arg(args, 0);
  std::shared_ptr<files::TransferQueue> queue;
  std::shared_ptr<files::FileClient> client;
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.queues.find(peer); it != state.queues.end()) {
      queue = std::move(it->second);
      state.queues.erase(it);
      if (state.peer_queues) state.peer_queues->stop(*queue);
    }
    if (auto it = state.peers.find(peer); it != state.peers.end()) {
      client = std::move(it->second.client);
      state.peers.erase(it);
    }
  }
  // The client and its idle connection close here (or with the last running
  // job that still holds them), outside the lock.
  return base::Json(nullptr);
}

}  // namespace tr::filecmds
