#include "tr/cliphandoff/attachment.hpp"

#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/cliphandoff/session_stream.hpp"
#include "tr/stream/rstream_feeder.hpp"

namespace tr::cliphandoff {

using base::Err;

namespace {


void not_available(const std::string& session_id, const std::string& reason) {
  base::diag("clipboard file hand-off not available for " + session_id + ": " + reason);
}

void discard(HandoffService& service, stream::StreamTable& table, std::atomic<bool>& stop) {
  service.closed.store(true, std::memory_order_release);
  stream::rstream_fail(table, kHandoffClosed);
  stream::rstream_fail(table, kChannelClosed);
  stop.store(true, std::memory_order_release);
}

}  // namespace

HandoffLink::~HandoffLink() {
  if (service) service->closed.store(true, std::memory_order_release);
  if (table) stream::rstream_fail(*table, kHandoffClosed);
  service.reset();
  if (table) stream::rstream_fail(*table, kChannelClosed);
  if (stop) stop->store(true, std::memory_order_release);
}

std::shared_ptr<HandoffLink> CliphandoffState::find(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = links_.find(std::string(session_id));
  return it == links_.end() ? nullptr : it->second;
}

bool CliphandoffState::insert_if_absent(const std::string& session_id, std::shared_ptr<HandoffLink> link) {
  std::lock_guard lock(mu_);
  return links_.emplace(session_id, std::move(link)).second;
}

void CliphandoffState::remove(std::string_view session_id) {
  std::shared_ptr<HandoffLink> gone;
  std::lock_guard lock(mu_);
  auto it = links_.find(std::string(session_id));
  if (it == links_.end()) return;
  gone = std::move(it->second);
  links_.erase(it);
  // `gone` is released here, under the lock: the state's mutex comes before
  // the table's own lock.
}

std::size_t CliphandoffState::size() {
  std::lock_guard lock(mu_);
  return links_.size();
}

base::Result<std::shared_ptr<HandoffLink>, std::string> cliphandoff_session_link(CliphandoffState& state,
                                                                                 std::string_view session_id) {
  auto link = state.find(session_id);
  if (!link) return Err{std::string(kNoFileLink)};
  return link;
}

base::Result<std::shared_ptr<files::StreamConnector>, std::string> shared_folders_connector(
    CliphandoffState& state, std::string_view session_id) {
  auto link = state.find(session_id);
  if (!link) return Err{std::string(kNoFileLink)};
  return std::shared_ptr<files::StreamConnector>(
      std::make_shared<HandoffConnector>(std::string(kSharedFoldersId), link->table));
}

std::uint64_t handoff_connection_id(std::string_view session_id) {
  const std::string text = "tr-cliphandoff/" + std::string(session_id);
  const auto d = base::blake3(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[static_cast<std::size_t>(i)];
  return id;
}

stream::StreamTableConfig handoff_table_config() {
  stream::StreamTableConfig c;
  c.io_timeout = std::chrono::seconds(3600);
  c.max_payload = 1115;
  c.recv_window = 4'194'304;
  c.send_buffer = 4'194'304;
  c.initial_window = 65'536;
  c.max_window = 33'554'432;
  c.burst = 32;
  c.ack_every = 8;
  c.loss_recovery = true;
  return c;
}

void pump_stream_datagrams(DatagramReceive receive, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<stream::StreamTable> table) {
  // The link's received datagrams as the feeder takes them; their buffers
  // are simply let go once fed.
  class ReceiveSource final : public stream::FeedSource {
   public:
    explicit ReceiveSource(DatagramReceive& receive) : receive_(receive) {}
    std::size_t take(std::vector<base::Bytes>& out, std::size_t max, std::chrono::microseconds wait) override {
      return receive_(out, max, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    }
    void give_back(std::vector<base::Bytes>& used) override { used.clear(); }

   private:
    DatagramReceive& receive_;
  };
  ReceiveSource source(receive);
  stream::StreamFeeder feeder(std::move(table));
  while (!stop->load(std::memory_order_acquire)) feeder.step(source);
}

void attach_cliphandoff(const AttachEnv& env, const std::string& session_id) {
  const auto deadline = std::chrono::steady_clock::now() + env.window;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (env.state->find(session_id)) return;
    auto found = env.links->find(session_id);
    if (!found) {
      not_available(session_id, found.error());
      return;
    }
    if (!*found) {
      std::this_thread::sleep_for(env.poll);
      continue;
    }
    SessionLinkEnds ends = std::move(**found);
    auto table = stream::stream_table_new(std::move(ends.sink), handoff_connection_id(session_id), ends.initiator,
                                          handoff_table_config());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto pump = base::spawn_named("tr-files-chan", [receive = std::move(ends.receive), stop, table] {
      pump_stream_datagrams(receive, stop, table);
    });
    if (!pump) {
      not_available(session_id, pump.error());
      return;
    }
    pump->detach();
    ShareSide share{env.shared_folders,
                    env.share_ask_callback ? env.share_ask_callback(session_id) : ShareAskCallback{},
                    env.share_grantor};
    auto service = std::make_shared<HandoffService>(
        session_id, table, env.offer_callback ? env.offer_callback(session_id) : OfferCallback{}, kByteCap, true,
        std::move(ends.peer), std::move(share));
    auto accept = base::spawn_named("tr-cliphandoff", [service] { accept_handoff_streams(service); });
    if (!accept) {
      service.reset();
      stream::rstream_fail(*table, kChannelClosed);
      stop->store(true, std::memory_order_release);
      not_available(session_id, accept.error());
      return;
    }
    accept->detach();
    auto link = std::make_shared<HandoffLink>(service, table, stop);
    if (!env.state->insert_if_absent(session_id, link)) {
      // Another attach won: this one goes, the existing entry stays.
      discard(*service, *table, *stop);
    }
    return;
  }
}

}  // namespace tr::cliphandoff
