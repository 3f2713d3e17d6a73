#include "tr/session_files/endpoint.hpp"

#include <deque>

#include "tr/base/blake3.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"
#include "tr/session_files/frame.hpp"
#include "tr/session_files/session_stream.hpp"
#include "tr/stream/rstream_feeder.hpp"
#include "tr/stream/rstream_wire.hpp"

namespace tr::session_files {

namespace {

// How often the other computer is told again of the current table while it
// still talks on an older one.
constexpr auto kRetellEvery = std::chrono::milliseconds(200);
// A connection id this far past the current one is another computer's
// table made anew; as far before it, an older one. Ids beyond both are
// nobody's.
constexpr std::uint64_t kGenerationReach = std::uint64_t{1} << 31;

bool is_ahead(std::uint64_t generation, std::uint64_t of) {
  const std::uint64_t d = generation - of;
  return d != 0 && d < kGenerationReach;
}

// The id of the current table, on a datagram of its own: a reset of stream
// 0, which no stream ever is, so that a table of that id takes it for
// nothing while a channel that has an older table learns of the new one.
void tell_table(stream::DatagramSink& sink, std::uint64_t connection_id) {
  base::Bytes datagram;
  stream::write_stream_header(datagram, stream::StreamKind::Reset, 0, connection_id, 0);
  (void)sink.send_datagram(datagram);
}

// The lane's datagrams as the feeder takes them for the table it feeds
// (generation `fed`): those of that table go to it; one of a newer table
// halts the feeding, and waits with those after it until the pump feeds
// that table; those of an older table are dropped and noted; foreign ones
// are dropped. Buffers are simply let go once fed.
class PumpSource final : public stream::FeedSource {
 public:
  PumpSource(DatagramReceive& receive, std::uint64_t first_id) : receive_(receive), first_id_(first_id) {}

  void feed(std::uint64_t generation) {
    fed_ = generation;
    ahead_.reset();
  }
  // A newer table the other computer talks on, once one was heard.
  std::optional<std::uint64_t> ahead() const { return ahead_; }
  bool take_heard_older() { return std::exchange(heard_older_, false); }

  std::size_t take(std::vector<base::Bytes>& out, std::size_t max, std::chrono::microseconds wait) override {
    if (ahead_) return 0;
    if (left_.empty()) {
      const std::size_t n = receive_(out, max, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const Sort sort = sort_of(out[i]);
        if (sort == Sort::Ahead) {
          for (std::size_t j = i; j < n; ++j) left_.push_back(std::move(out[j]));
          break;
        }
        if (sort != Sort::Fed) continue;
        if (kept != i) out[kept] = std::move(out[i]);  // moving a vector onto itself would empty it
        ++kept;
      }
      out.resize(kept);
    } else {
      while (!left_.empty() && out.size() < max) {
        const Sort sort = sort_of(left_.front());
        if (sort == Sort::Ahead) break;
        if (sort == Sort::Fed) out.push_back(std::move(left_.front()));
        left_.pop_front();
      }
    }
    return out.size();
  }
  void give_back(std::vector<base::Bytes>& used) override { used.clear(); }

 private:
  enum class Sort { Fed, Ahead, Other };

  // Notes what the datagram says of the other computer's table.
  Sort sort_of(const base::Bytes& datagram) {
    const auto header = stream::parse_stream_header(datagram);
    if (!header) return Sort::Other;
    const std::uint64_t generation = header->connection_id - first_id_;
    if (generation == fed_) return Sort::Fed;
    if (is_ahead(generation, fed_)) {
      ahead_ = generation;
      return Sort::Ahead;
    }
    if (is_ahead(fed_, generation)) heard_older_ = true;
    return Sort::Other;
  }

  DatagramReceive& receive_;
  const std::uint64_t first_id_;
  std::uint64_t fed_ = 0;
  std::optional<std::uint64_t> ahead_;
  bool heard_older_ = false;
  std::deque<base::Bytes> left_;
};

}  // namespace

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

FileChannel::FileChannel(std::function<std::unique_ptr<stream::DatagramSink>()> make_sink, std::uint64_t first_id,
                         bool initiator)
    : make_sink_(std::move(make_sink)),
      first_id_(first_id),
      initiator_(initiator),
      table_(stream::stream_table_new(make_sink_(), first_id, initiator, handoff_table_config())) {}

FileChannel::~FileChannel() { close(kChannelClosed); }

std::shared_ptr<stream::StreamTable> FileChannel::replace_locked(std::uint64_t generation) {
  auto old = std::move(table_);
  table_ = stream::stream_table_new(make_sink_(), first_id_ + generation, initiator_, handoff_table_config());
  generation_ = generation;
  return old;
}

std::shared_ptr<stream::StreamTable> FileChannel::table() {
  std::shared_ptr<stream::StreamTable> now;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !stream::stream_table_closed_reason(*table_)) return table_;
    replace_locked(generation_ + 1);
    tell_.store(true, std::memory_order_release);
    now = table_;
  }
  changed_.notify_all();
  return now;
}

std::shared_ptr<stream::StreamTable> FileChannel::current() {
  std::lock_guard lock(mu_);
  return table_;
}

std::shared_ptr<stream::StreamTable> FileChannel::next_table(const std::shared_ptr<stream::StreamTable>& seen,
                                                             std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, wait, [&] { return closed_ || table_ != seen; });
  return table_;
}

std::uint64_t FileChannel::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

void FileChannel::close(std::string_view reason) {
  std::shared_ptr<stream::StreamTable> last;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    last = table_;
  }
  stream::rstream_fail(*last, reason);
  changed_.notify_all();
}

bool FileChannel::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void FileChannel::renew(const std::shared_ptr<stream::StreamTable>& failed) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || table_ != failed || !stream::stream_table_closed_reason(*failed)) return;
    replace_locked(generation_ + 1);
    tell_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void FileChannel::follow(std::uint64_t generation) {
  std::shared_ptr<stream::StreamTable> old;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !is_ahead(generation, generation_)) return;
    old = replace_locked(generation);
  }
  stream::rstream_fail(*old, kChannelMadeAnew);
  changed_.notify_all();
}

void FileChannel::pump(std::weak_ptr<FileChannel> weak, DatagramReceive receive,
                       std::shared_ptr<stream::DatagramSink> own) {
  std::uint64_t first_id = 0;
  if (auto channel = weak.lock()) first_id = channel->first_id_;
  PumpSource source(receive, first_id);
  std::shared_ptr<stream::StreamTable> fed;
  std::optional<stream::StreamFeeder> feeder;
  std::chrono::steady_clock::time_point last_told{};
  for (;;) {
    std::shared_ptr<stream::StreamTable> table;
    std::uint64_t generation = 0;
    {
      // Not held across the wait for datagrams: a channel let go ends this
      // thread within one round.
      auto channel = weak.lock();
      if (!channel || !own) return;
      {
        std::lock_guard lock(channel->mu_);
        if (channel->closed_) return;
        table = channel->table_;
        generation = channel->generation_;
      }
      const auto now = std::chrono::steady_clock::now();
      const bool asked = channel->tell_.exchange(false, std::memory_order_acq_rel);
      if (asked || (source.take_heard_older() && now - last_told >= kRetellEvery)) {
        tell_table(*own, first_id + generation);
        last_told = now;
      }
    }
    if (table != fed) {
      fed = table;
      feeder.emplace(table);
      source.feed(generation);
    }
    feeder->step(source);
    auto channel = weak.lock();
    if (!channel) return;
    if (const auto ahead = source.ahead()) {
      channel->follow(*ahead);
    } else if (stream::stream_table_closed_reason(*fed)) {
      // Failed by itself (a table replaced or closed is no longer current):
      // the next one is made now and the other computer told, so that
      // neither waits on the old one for what will not come.
      channel->renew(fed);
    }
  }
}

base::Result<std::shared_ptr<FileChannel>, std::string> start_file_channel(SessionLinkEnds& ends,
                                                                           std::string_view session_id) {
  auto own = ends.make_sink();
  auto channel =
      std::make_shared<FileChannel>(std::move(ends.make_sink), handoff_connection_id(session_id), ends.initiator);
  auto pump = base::spawn_named("tr-files-chan", [weak = std::weak_ptr(channel), receive = std::move(ends.receive),
                                                  own = std::shared_ptr<stream::DatagramSink>(std::move(own))] {
    FileChannel::pump(weak, receive, own);
  });
  if (!pump) {
    channel->close(kChannelClosed);
    return base::Err{std::move(pump).error()};
  }
  pump->detach();
  return channel;
}

std::shared_ptr<files::StreamConnector> shared_folders_connector(std::shared_ptr<FileChannel> channel) {
  return std::make_shared<HandoffConnector>(std::string(kSharedFoldersId),
                                            [channel = std::move(channel)] { return channel->table(); });
}

std::string file_link_failure_text(std::string text) {
  for (const std::string_view reason :
       {std::string_view(stream::kPeerStoppedAnswering), std::string_view(kChannelMadeAnew)}) {
    const bool names_it = text == reason || (text.size() > reason.size() + 2 && text.ends_with(reason) &&
                                             text.compare(text.size() - reason.size() - 2, 2, ": ") == 0);
    if (names_it) return base::with_details(kFileLinkBroke, text);
  }
  return text;
}

}  // namespace tr::session_files
