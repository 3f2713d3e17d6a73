/*
 * Drives a session with synthetic media: the hosting side sends small numbered frames and counts
 * input events, while the viewing side sends input events and counts distinct frames. Each side
 * runs on one named thread that loops until the shared stop flag is set, a send fails, the link
 * stops or the peer stays silent too long. The loops report through the session phase and through
 * per-session counters. The started thread is handed to the caller, who has to join or detach it.
 */
#include "tr/engine/host_loop.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_set>

#include "tr/base/bytes.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/thread.hpp"

namespace tr::engine {

namespace {

constexpr std::string_view kThreadStartFailed = "Could not start the session thread: ";
constexpr std::chrono::milliseconds kMediaWait{5};
constexpr std::size_t kTestFramePayload = 64;

std::mutex g_counters_mutex;
// The map is a function-local static, built on first use. It has no lock of its own: callers hold
// g_counters_mutex.
std::map<std::string, std::shared_ptr<TestMediaCounters>>& counters_map() {
  static std::map<std::string, std::shared_ptr<TestMediaCounters>> map;
  return map;
}

std::shared_ptr<TestMediaCounters> new_counters(const std::string& session_id) {
  auto c = std::make_shared<TestMediaCounters>();
  std::lock_guard lock(g_counters_mutex);
  // A second start under the same session id replaces the entry. A thread still running on the
  // earlier counters keeps them alive through its own shared pointer, but lookups no longer find
  // them.
  counters_map()[session_id] = c;
  return c;
}

bool stopped(const SessionShared& shared) { return shared.stop.load(std::memory_order_acquire); }

void set_phase(SessionShared& shared, SessionPhase phase) {
  shared.state.store(static_cast<std::uint8_t>(phase), std::memory_order_release);
}

// Watches the peer's traffic: ends the session once the peer has been silent
// too long or the link has gone.
class PeerWatch {
 public:
  // The silence clock starts at construction, so a peer that never sends anything still gets the
  // full limit before the session ends.
  explicit PeerWatch(SessionShared& shared) : shared_(shared), last_heard_(base::monotonic_us()) {}
  void heard() { last_heard_ = base::monotonic_us(); }
  // False when the session ended.
  bool check(const MediaLink& link) {
    // Tested before silence, so that a stopped link is reported as such and not as a silent peer.
    if (link.stop && link.stop->load(std::memory_order_acquire)) {
      end_media_session(shared_, kLinkStoppedText);
      return false;
    }
    if (base::saturating_sub(base::monotonic_us(), last_heard_) > kPeerSilenceLimitUs) {
      end_media_session(shared_, kPeerSilentText);
      return false;
    }
    return true;
  }

 private:
  SessionShared& shared_;
  std::uint64_t last_heard_;
};

// Owns its shared pointers by value, so the session, link and counters outlive the caller that
// started the thread.
void hosted_test_media(std::shared_ptr<SessionShared> shared, LinkHandle link,
                       std::shared_ptr<TestMediaCounters> counters) {
  base::raise_thread_priority();
  PeerWatch watch(*shared);
  std::uint32_t sequence = 0;
  std::uint32_t frame = 0;
  std::uint64_t next_frame = base::monotonic_us();
  set_phase(*shared, SessionPhase::Authenticating);
  while (!stopped(*shared)) {
    const std::uint64_t now = base::monotonic_us();
    if (now >= next_frame) {
      // Counted from now and not from the missed due time, so a delayed loop sends no burst to
      // catch up: a frame due at 100 but sent at 107 puts the next one at 107 plus the period.
      next_frame = now + kTestFramePeriodUs;
      auto sent = link_send_packet(*link, Lane::Main, test_frame_packet(++sequence, ++frame));
      if (!sent) {
        end_media_session(*shared, sent.error());
        break;
      }
      counters->frames_sent.fetch_add(1, std::memory_order_relaxed);
      set_phase(*shared, SessionPhase::Live);
    }
    // This bounded wait also paces the loop. With no input it returns after about 5 ms, so the
    // stop flag, the frame timer and the peer watch are looked at again.
    if (auto input = link->control.pop_wait(kMediaWait)) {
      watch.heard();
      if (input->kind() == proto::PacketKind::InputEvent)
        counters->inputs_received.fetch_add(1, std::memory_order_relaxed);
    }
    // Main-lane packets from the viewer count as signs of life too.
    while (auto packet = link->media.try_pop()) watch.heard();
    if (!watch.check(*link)) break;
  }
}

// Mirror of the hosting loop, with one difference in the phase: it becomes Live when a frame
// arrives, not when something has been sent.
void viewer_test_media(std::shared_ptr<SessionShared> shared, LinkHandle link,
                       std::shared_ptr<TestMediaCounters> counters) {
  base::raise_thread_priority();
  PeerWatch watch(*shared);
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t sequence = 0;
  std::uint64_t next_input = base::monotonic_us();
  while (!stopped(*shared)) {
    const std::uint64_t now = base::monotonic_us();
    if (now >= next_input) {
      next_input = now + kTestInputPeriodUs;
      proto::InputEvent event;
      auto sent = link_send_packet(*link, Lane::Input, proto::Packet{++sequence, event});
      if (!sent) {
        end_media_session(*shared, sent.error());
        break;
      }
      counters->inputs_sent.fetch_add(1, std::memory_order_relaxed);
    }
    if (auto packet = link->media.pop_wait(kMediaWait)) {
      watch.heard();
      // A repeated frame number still proves that the peer is alive but is not counted again:
      // numbers 7, 7, 8 add two to frames_received.
      if (auto number = test_frame_number(*packet); number && seen.insert(*number).second) {
        counters->frames_received.fetch_add(1, std::memory_order_relaxed);
        set_phase(*shared, SessionPhase::Live);
      }
    }
    if (!watch.check(*link)) break;
  }
}

// Returns a one-element vector on success. If the thread cannot be spawned, the body never runs
// and the error carries the cause.
base::Result<std::vector<std::thread>, std::string> start_one(const char* name, std::function<void()> body) {
  auto thread = base::spawn_named(name, std::move(body));
  if (!thread) return base::Err{std::string(kThreadStartFailed) + thread.error()};
  std::vector<std::thread> threads;
  threads.push_back(std::move(*thread));
  return threads;
}

}  // namespace

// Null when no media was started under this id. The returned pointer stays valid even if the map
// entry is replaced afterwards.
std::shared_ptr<TestMediaCounters> test_media_counters(const std::string& session_id) {
  std::lock_guard lock(g_counters_mutex);
  auto it = counters_map().find(session_id);
  return it == counters_map().end() ? nullptr : it->second;
}

// Builds a whole frame in a single fragment, index 0 of 1, so the receiver has nothing to
// reassemble.
proto::Packet test_frame_packet(std::uint32_t sequence, std::uint32_t frame_number) {
  proto::VideoFragment f;
  f.frame_id = frame_number;
  f.index = 0;
  f.count = 1;
  f.flags = proto::kFrameFlagKeyframe;
  f.payload.assign(kTestFramePayload, 0);
  // The number goes into the first four payload bytes, where test_frame_number() reads it back:
  // 258 is stored as 02 01 00 00, and the other 60 bytes stay zero.
  base::store_le(f.payload.data(), frame_number);
  f.frame_len = static_cast<std::uint32_t>(f.payload.size());
  f.capture_us = base::monotonic_us();
  f.encode_done_us = f.capture_us;
  return proto::Packet{sequence, std::move(f)};
}

std::optional<std::uint32_t> test_frame_number(const proto::Packet& packet) {
  const auto* f = packet.get<proto::VideoFragment>();
  // Rejects other packet kinds and payloads too short for the four-byte read below.
  if (f == nullptr || f->payload.size() < 4) return std::nullopt;
  return base::get_u32le(f->payload, 0);
}

base::Result<std::vector<std::thread>, std::string> start_hosted_media(const std::string& session_id,
                                                                       std::shared_ptr<SessionShared> shared,
                                                                       LinkHandle link) {
  // Registered before the thread starts, so the counters can be looked up as soon as this returns.
  auto counters = new_counters(session_id);
  return start_one("tr-p2p-host", [shared = std::move(shared), link = std::move(link), counters]() mutable {
    hosted_test_media(std::move(shared), std::move(link), std::move(counters));
  });
}

base::Result<std::vector<std::thread>, std::string> start_viewer_media(const std::string& session_id,
                                                                       std::shared_ptr<SessionShared> shared,
                                                                       LinkHandle link) {
  auto counters = new_counters(session_id);
  return start_one("tr-p2p-view", [shared = std::move(shared), link = std::move(link), counters]() mutable {
    viewer_test_media(std::move(shared), std::move(link), std::move(counters));
  });
}

}  // namespace tr::engine
