/*
 * Lets tests run both ends of a hand-off without an engine or a network. Session crosses two
 * queues between its computers, so what one side's sink sends is what the other side's receive
 * pops. Each Computer packs its callbacks into an AttachEnv for attach_cliphandoff; tests then
 * reach the attachment through link() and the announced offers through events(). The callbacks
 * point back into the Computer, so the attachments have to be removed before it is destroyed.
 */
#pragma once
// Two computers of one session in one process: their hand-off attachments
// joined by an in-memory datagram link, each with its own CliphandoffState,
// clipboard, event list and folders.

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "tr/base/blake3.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/cliphandoff/commands.hpp"
#include "tr/session_files/testing.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::cliphandoff::testing {

using session_files::testing::DatagramQueue;
using session_files::testing::QueueSink;

// The session links of one computer: the session's ends once `ready`, and
// how often it was asked.
class FakeLinks final : public session_files::SessionLinks {
 public:
  FakeLinks(std::shared_ptr<DatagramQueue> in, std::shared_ptr<DatagramQueue> out, bool initiator, SessionPeer peer)
      : in_(std::move(in)), out_(std::move(out)), initiator_(initiator), peer_(std::move(peer)) {}
  // Gives an error under no_engine, an empty optional while not ready, and otherwise the two ends.
  // The count goes up first, so failed lookups are counted too. The lambdas hold their own shared
  // pointers to the queues, so the ends stay usable after this object is gone.
  base::Result<std::optional<session_files::SessionLinkEnds>, std::string> find(const std::string&) override {
    ++finds;
    if (no_engine) return base::Err{std::string("no engine")};
    if (!ready) return std::optional<session_files::SessionLinkEnds>{};
    session_files::SessionLinkEnds ends;
    ends.make_sink = [out = out_] { return std::make_unique<QueueSink>(out); };
    ends.receive = [in = in_](std::vector<base::Bytes>& o, std::size_t max, std::chrono::milliseconds wait) {
      return in->pop(o, max, wait);
    };
    ends.initiator = initiator_;
    ends.peer = peer_;
    return std::optional<session_files::SessionLinkEnds>(std::move(ends));
  }
  // Atomic so that a test can change or read them while another thread is inside find.
  std::atomic<int> finds{0};
  std::atomic<bool> ready{true};
  std::atomic<bool> no_engine{false};

 private:
  std::shared_ptr<DatagramQueue> in_, out_;
  bool initiator_;
  SessionPeer peer_;
};

struct Computer {
  std::shared_ptr<CliphandoffState> state = std::make_shared<CliphandoffState>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakeLinks> links;
  SharedFolderServer shared_folders;
  std::function<ShareAskCallback(const std::string&)> share_ask;
  std::shared_ptr<ShareGrantor> grantor;
  // Guards `announced`, which the offer callback may fill from another thread; events() therefore
  // hands out a copy.
  std::mutex events_mu;
  std::vector<OfferSummary> announced;
  testsupport::TempDir dir;

  AttachEnv env() {
    AttachEnv e;
    e.state = state;
    e.links = links;
    e.offer_callback = [this](const std::string&) {
      return [this](const OfferSummary& s) {
        std::lock_guard lock(events_mu);
        announced.push_back(s);
      };
    };
    e.shared_folders = shared_folders;
    e.share_ask_callback = share_ask;
    e.share_grantor = grantor;
    e.window = std::chrono::milliseconds(2000);
    e.poll = std::chrono::milliseconds(10);
    return e;
  }
  std::shared_ptr<HandoffLink> link() { return state->find(kSession); }
  std::vector<OfferSummary> events() {
    std::lock_guard lock(events_mu);
    return announced;
  }
  static constexpr const char* kSession = "session-1";
};

// Each computer as the other knows it from the session.
inline const SessionPeer kViewerDevice{"111111111", "Viewer"};
inline const SessionPeer kHostDevice{"222222222", "Host"};

struct Session {
  // Each queue is named for the side that reads it: the host pops to_host and sends into
  // to_viewer, and the viewer the reverse.
  std::shared_ptr<DatagramQueue> to_host = std::make_shared<DatagramQueue>();
  std::shared_ptr<DatagramQueue> to_viewer = std::make_shared<DatagramQueue>();
  Computer host, viewer;

  // `host_shared`: how the host serves streams to its shared folders;
  // `setup_host` sets anything else of the host before it attaches.
  explicit Session(SharedFolderServer host_shared = {}, const std::function<void(Computer&)>& setup_host = {}) {
    host.shared_folders = std::move(host_shared);
    // Runs before env() copies the host's fields, so what it sets reaches the attachment. Links
    // set here would be replaced by the next line.
    if (setup_host) setup_host(host);
    host.links = std::make_shared<FakeLinks>(to_host, to_viewer, false, kViewerDevice);
    viewer.links = std::make_shared<FakeLinks>(to_viewer, to_host, true, kHostDevice);
    attach_cliphandoff(host.env(), Computer::kSession);
    attach_cliphandoff(viewer.env(), Computer::kSession);
  }
  // Detaches both sides while their Computers still exist, because the offer callbacks use them.
  ~Session() {
    host.state->remove(Computer::kSession);
    viewer.state->remove(Computer::kSession);
  }
};

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the path is returned. Existing content is replaced; the parent folder must exist.
inline std::string write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string digest_of(std::string_view bytes) {
  return base::blake3_hex(base::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace tr::cliphandoff::testing
