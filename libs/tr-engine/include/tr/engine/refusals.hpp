#pragma once
// "tr-eng-deny": every refusal of the host loop goes out from this one thread
// and a bounded set of sockets, whatever arrives; an offer's own thread only
// hands its refusal over and ends.
//
// One refusal waits per viewer device, that of its newest offer: an offer its
// device has replaced is not answered, and a device that asks again keeps its
// place in line. What is dropped under a flood is thus the flood's, never the
// answer to a viewer that waits.
//
// A refusal goes out kDenySends times kDenyRepeatGap apart: first where the
// viewer was seen (its candidates at the address the rendezvous service saw
// it come from, at most kMaxObservedCandidates, else as many of its first
// candidates), then, for a refusal that was decided on (not one of "busy"),
// to the rest of the addresses its hello would take and, on a socket of its
// own, through at most kMaxRefusalRelays of the offer's relays. All refusals
// together send at most kRefusalDatagramsPerSecond datagrams a second, and
// kRefusalDatagramBurst at once; the first send of a waiting refusal goes
// before any other, the device longest in line first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/link/link.hpp"
#include "tr/link/session_socket.hpp"
#include "tr/media/session_shared.hpp"
#include "tr/rdv_client/records.hpp"

namespace tr::engine {

inline constexpr std::size_t kRefusalDatagramsPerSecond = 1000;
inline constexpr std::size_t kRefusalDatagramBurst = 100;
// Sockets held for refusals besides the one they share: an offer's own, or
// one opened to bind the offer's relays.
inline constexpr std::size_t kRefusalSocketsAtOnce = 16;
inline constexpr std::size_t kMaxRefusalRelays = 4;
// Devices whose refusal waits or goes out; past that the one longest in line
// is given up.
inline constexpr std::size_t kMaxRefusalsGoing = 4096;

// What one refusal sends.
struct Refusal {
  base::Bytes datagram;                     // the signed refusal
  std::vector<link::SocketAddr> seen;       // every pass, first
  std::vector<link::SocketAddr> others;     // every pass, after `seen`
  std::vector<link::SocketAddr> relays;     // on a socket of its own only, each bound first
  std::function<base::Bytes()> relay_bind;  // a fresh binding of this session
};

// "Decided": the admission or the session bounds said no; "Busy": the host
// had no room to decide.
enum class RefusalKind : std::uint8_t { Decided, Busy };

// The refusal of `offer` with `reason`, its datagram signed with the params'
// device key and its targets chosen as above.
Refusal make_refusal(const rdv_client::SessionOffer& offer, const link::LinkParams& params, std::string_view reason,
                     RefusalKind kind);

struct RefusalLimits {
  std::size_t datagrams_per_second = kRefusalDatagramsPerSecond;
  std::size_t burst = kRefusalDatagramBurst;
  std::size_t sockets = kRefusalSocketsAtOnce;
  std::size_t going = kMaxRefusalsGoing;
};

class RefusalSender {
 public:
  explicit RefusalSender(media::ThreadSpawner spawn = media::default_thread_spawner(), RefusalLimits limits = {});
  // Refusals still waiting or on their way are given up.
  ~RefusalSender();
  RefusalSender(const RefusalSender&) = delete;
  RefusalSender& operator=(const RefusalSender&) = delete;

  // Makes a refusal when its turn comes, on the sender's thread; nothing:
  // the offer cannot be answered.
  using Maker = std::function<std::optional<Refusal>()>;
  // Queues the refusal of offer `number` (the host loop's numbering) of
  // `device`; `socket`: the offer's own, when it had one. The thread starts
  // with the first. False when no thread could be started (nothing is sent).
  bool refuse(const std::string& device, std::uint64_t number, Maker make,
              std::optional<link::SessionSocket> socket = std::nullopt);
  // The device made offer `number`: what is left of the refusals of its
  // older offers is not sent.
  void replaced(const std::string& device, std::uint64_t number);

 private:
  struct Going {
    std::uint64_t offer = 0;
    Maker make;  // until it is made
    std::optional<Refusal> refusal;
    std::shared_ptr<link::Fd> own;                    // its socket of its own, if any
    std::uint64_t place = 0;                          // in line while waiting
    int pass = -1;                                    // the pass under way; -1 while waiting for its first send
    bool seen_done = false;                           // the current pass's `seen` part went out
    std::chrono::steady_clock::time_point started{};  // its first send
    std::chrono::steady_clock::time_point due{};      // what is left of its current pass
  };
  // What one step sends, taken out of the lock.
  struct Step {
    std::shared_ptr<link::Fd> socket;
    std::vector<std::pair<link::SocketAddr, base::Bytes>> sends;
  };

  void run();
  // Makes the refusal first in line, out of the lock; false when there is none to make.
  bool make_first(std::unique_lock<std::mutex>& lock);
  // Under mutex_: the next step that may go now, paying for it; or when to look again.
  std::optional<Step> next_step(std::chrono::steady_clock::time_point now,
                                std::optional<std::chrono::steady_clock::time_point>& wake);
  void drop_locked(std::map<std::string, Going>::iterator it);
  std::shared_ptr<link::Fd> shared_socket_locked();
  // A socket of a refusal's own, counted while it is open.
  std::shared_ptr<link::Fd> own_socket(link::Fd fd);

  const media::ThreadSpawner spawn_;
  const RefusalLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::string, Going> going_;                    // one per device
  std::set<std::pair<std::uint64_t, std::string>> line_;  // waiting for their first send, by place
  std::set<std::pair<std::chrono::steady_clock::time_point, std::string>> due_;  // the others, by when next
  std::map<std::string, std::uint64_t> newest_;  // the newest offer number of each device
  std::uint64_t next_place_ = 0;
  std::atomic<std::size_t> own_sockets_{0};
  std::shared_ptr<link::Fd> shared_;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point filled_{};
  std::optional<std::thread> thread_;
};

}  // namespace tr::engine
