#include "tr/session_files/endpoint.hpp"

#include "tr/base/blake3.hpp"
#include "tr/base/thread.hpp"
#include "tr/session_files/frame.hpp"
#include "tr/session_files/session_stream.hpp"
#include "tr/stream/rstream_feeder.hpp"

namespace tr::session_files {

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

base::Result<FileEndpoint, std::string> start_file_endpoint(SessionLinkEnds& ends, std::string_view session_id) {
  auto table = stream::stream_table_new(std::move(ends.sink), handoff_connection_id(session_id), ends.initiator,
                                        handoff_table_config());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pump = base::spawn_named("tr-files-chan", [receive = std::move(ends.receive), stop, table] {
    pump_stream_datagrams(receive, stop, table);
  });
  if (!pump) return base::Err{std::move(pump).error()};
  pump->detach();
  return FileEndpoint{std::move(table), std::move(stop)};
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

std::shared_ptr<files::StreamConnector> shared_folders_connector(std::shared_ptr<stream::StreamTable> table) {
  return std::make_shared<HandoffConnector>(std::string(kSharedFoldersId), std::move(table));
}

}  // namespace tr::session_files
