/*
 * Tells refused peers that they were refused, by sending each a signed denial several times from
 * one background thread. A refusal is queued per device as a maker; the thread builds it, sends
 * first to the likeliest addresses, and then works through timed passes that add the other
 * addresses and relays. Waiting devices stand in line_, started ones in due_, and going_ holds the
 * entry for both, so the three must change together under the mutex. A token bucket limits the
 * datagrams of all devices together. Building and sending happen with the mutex released.
 */
#include "tr/engine/refusals.hpp"

#include <algorithm>

#include "tr/base/log.hpp"
#include "tr/link/refusal.hpp"
#include "tr/rdv_client/client.hpp"

namespace tr::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The address the rendezvous service saw the peer come from, as candidates
// hold addresses (port 0); nothing when the offer names none.
std::optional<link::SocketAddr> observed_address(const std::optional<std::string>& ip) {
  if (!ip) return std::nullopt;
  // A colon marks an IPv6 address, which needs brackets so that its own colons are not taken for
  // the port separator.
  auto parsed = link::SocketAddr::parse(ip->find(':') == std::string::npos ? *ip + ":0" : "[" + *ip + "]:0");
  if (!parsed) return std::nullopt;
  return parsed->unmapped();
}

// Ports are left out of the comparison because the observed address carries port 0. Both sides are
// unmapped, so an IPv4 address written in IPv6 form still matches.
bool at(const link::SocketAddr& candidate, const std::optional<link::SocketAddr>& observed) {
  if (!observed) return false;
  const link::SocketAddr a = candidate.unmapped();
  return a.family == observed->family && a.ip == observed->ip;
}

bool holds(const std::vector<link::SocketAddr>& list, const link::SocketAddr& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

}  // namespace

Refusal make_refusal(const rdv_client::SessionOffer& offer, const link::LinkParams& params, std::string_view reason,
                     RefusalKind kind) {
  Refusal r;
  // Nothing can be signed without a key. The empty refusal has no targets, so nothing is sent for
  // it.
  if (params.device_key == nullptr) return r;
  link::SessionIdBytes id{};
  std::copy(params.session_id.begin(), params.session_id.end(), id.begin());
  r.datagram = link::encode_session_deny(*params.device_key, id, reason);
  const auto observed = observed_address(offer.peer.observed_ip);
  // Candidates at the address the service observed are the likeliest to reach the peer, so they go
  // into the first send.
  for (const auto& c : params.candidates)
    if (r.seen.size() < link::kMaxObservedCandidates && at(c, observed)) r.seen.push_back(c);
  for (std::size_t i = 0; r.seen.empty() && i < params.candidates.size() && i < link::kMaxObservedCandidates; ++i)
    r.seen.push_back(params.candidates[i]);
  // A busy answer goes to the seen addresses alone, without other candidates or relays.
  if (kind == RefusalKind::Busy) return r;
  for (const auto& c : params.candidates)
    if (!holds(r.seen, c)) r.others.push_back(c);
  if (params.primary_relay) r.relays.push_back(*params.primary_relay);
  for (const auto& relay : params.other_relays)
    if (r.relays.size() < kMaxRefusalRelays) r.relays.push_back(relay);
  if (!r.relays.empty()) {
    // Built when it is sent, so the timestamp is current. The key is copied because params only
    // points to it and the function may run long after this call.
    r.relay_bind = [token = params.relay_token, key = std::make_shared<rdv_client::DeviceKey>(*params.device_key),
                    timestamp = params.timestamp] {
      return rdv_client::relay_bind_message(token, *key, timestamp ? timestamp() : 0);
    };
  }
  return r;
}

RefusalSender::RefusalSender(media::ThreadSpawner spawn, RefusalLimits limits)
    : spawn_(spawn ? std::move(spawn) : media::default_thread_spawner()),
      limits_(limits),
      tokens_(static_cast<double>(limits.burst)),
      filled_(Clock::now()) {}

RefusalSender::~RefusalSender() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  // Their sockets close here, while the count they keep still stands.
  going_.clear();
  shared_.reset();
}

// Returns true when the refusal is queued or already outdated, false when the sender is stopping
// or its thread cannot start. Offer numbers order the requests of one device: after 5, a late 3 is
// ignored, while another 5 replaces the first.
bool RefusalSender::refuse(const std::string& device, std::uint64_t number, Maker make,
                           std::optional<link::SessionSocket> socket) {
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  std::uint64_t& newest = newest_[device];
  // Its device asked again since: that offer is what is answered.
  if (number < newest) return true;
  newest = number;
  std::uint64_t place = next_place_++;
  if (auto it = going_.find(device); it != going_.end()) {
    // Still in line: the newest refusal keeps its place.
    if (it->second.pass < 0) place = it->second.place;
    drop_locked(it);
  }
  // At the limit the device longest in line gives way. Devices whose sending has begun are not
  // dropped for a newcomer.
  if (going_.size() >= limits_.going && !line_.empty()) drop_locked(going_.find(line_.begin()->second));
  Going g;
  g.offer = number;
  g.make = std::move(make);
  g.place = place;
  // One not kept closes here, and its refusal goes from the shared socket.
  if (socket && own_sockets_.load() < limits_.sockets) g.own = own_socket(std::move(socket->socket));
  socket.reset();
  line_.emplace(place, device);
  going_.emplace(device, std::move(g));
  // The newest offers of devices with nothing going matter only to a late
  // refusal of theirs: forgotten once there are many.
  if (newest_.size() > 2 * limits_.going) {
    for (auto it = newest_.begin(); it != newest_.end();)
      it = going_.count(it->first) > 0 ? std::next(it) : newest_.erase(it);
  }
  // Started by the first refusal. The mutex is held here, so run() cannot proceed before thread_
  // is set.
  if (!thread_) {
    auto started = spawn_("tr-eng-deny", [this] { run(); });
    if (!started) {
      base::diag("the viewers this computer refuses are not told: " + started.error());
      // Emptied because no thread will send them. thread_ stays unset, so the next refusal tries
      // to start one again. The iterator moves on before drop_locked() erases its entry.
      for (auto it = going_.begin(); it != going_.end();) drop_locked(it++);
      return false;
    }
    thread_ = std::move(*started);
  }
  wake_.notify_all();
  return true;
}

// Stops what is still going for an older offer and records the number, so that a refusal of that
// older offer arriving later is ignored.
void RefusalSender::replaced(const std::string& device, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  std::uint64_t& newest = newest_[device];
  newest = std::max(newest, number);
  if (auto it = going_.find(device); it != going_.end() && it->second.offer < number) drop_locked(it);
}

// The deleter lowers the count when the last holder lets go, which may be a step being sent
// without the mutex. It points into this object, so no handle may outlive the sender.
std::shared_ptr<link::Fd> RefusalSender::own_socket(link::Fd fd) {
  ++own_sockets_;
  return std::shared_ptr<link::Fd>(new link::Fd(std::move(fd)), [count = &own_sockets_](link::Fd* f) {
    delete f;
    --*count;
  });
}

// The index entry goes first, since its key is read from the going_ entry erased last. A negative
// pass means the device is still in line.
void RefusalSender::drop_locked(std::map<std::string, Going>::iterator it) {
  const Going& g = it->second;
  if (g.pass < 0) {
    line_.erase({g.place, it->first});
  } else {
    due_.erase({g.due, it->first});
  }
  going_.erase(it);
}

// Opened on first need and then kept. After a failure run() skips that step's sends, and a later
// step tries to open it again.
std::shared_ptr<link::Fd> RefusalSender::shared_socket_locked() {
  if (!shared_) {
    auto opened = link::open_session_socket();
    if (!opened) {
      base::diag("refusals cannot be sent: no socket could be opened: " + opened.error().text);
      return nullptr;
    }
    shared_ = std::make_shared<link::Fd>(std::move(opened->socket));
  }
  return shared_;
}

// Picks the next batch of datagrams and pays for it. Without a step, `wake` says when to look
// again; if that is unset too, there is nothing to do until notified.
std::optional<RefusalSender::Step> RefusalSender::next_step(Clock::time_point now,
                                                            std::optional<Clock::time_point>& wake) {
  const double rate = static_cast<double>(std::max<std::size_t>(limits_.datagrams_per_second, 1));
  tokens_ = std::min(static_cast<double>(limits_.burst),
                     tokens_ + std::chrono::duration<double>(now - filled_).count() * rate);
  filled_ = now;
  // Pays for `cost` datagrams, or says when they are there (a step larger
  // than the burst waits for a full bucket).
  const auto pay = [&](std::size_t cost) {
    // At 100 per second with a burst of 20, holding 5 tokens and needing 8 means a wait of 30 ms.
    // A cost of 30 waits for 20 tokens and leaves -10, a debt that delays later steps, so the
    // average rate holds.
    const double need = std::min(static_cast<double>(cost), static_cast<double>(limits_.burst));
    if (tokens_ >= need) {
      tokens_ -= static_cast<double>(cost);
      return true;
    }
    wake = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((need - tokens_) / rate));
    return false;
  };

  Step step;
  const auto send_all = [&](const std::vector<link::SocketAddr>& to, const base::Bytes& bytes) {
    for (const auto& a : to) step.sends.emplace_back(a, bytes);
  };

  // The first send of the device longest in line goes before anything else.
  if (!line_.empty()) {
    // Copied, because the line_ entry that holds the string is erased below.
    const std::string device = line_.begin()->second;
    Going& g = going_.at(device);
    const Refusal& r = *g.refusal;  // made by make_first
    if (!pay(r.seen.size())) return std::nullopt;
    line_.erase(line_.begin());
    g.pass = 0;
    g.started = now;
    g.due = now;  // the rest of its first pass
    // Relays are used only from a device's own socket, so one is opened here if the limit allows.
    // Without it the refusal goes to the direct addresses alone.
    if (!g.own && !r.relays.empty() && own_sockets_.load() < limits_.sockets) {
      if (auto opened = link::open_session_socket()) g.own = own_socket(std::move(opened->socket));
    }
    due_.emplace(g.due, device);
    step.socket = g.own ? g.own : shared_socket_locked();
    send_all(r.seen, r.datagram);
    g.seen_done = true;
    return step;
  }

  if (due_.empty()) return std::nullopt;
  const auto [due, device] = *due_.begin();
  if (due > now) {
    wake = due;
    return std::nullopt;
  }
  Going& g = going_.at(device);
  const Refusal& r = *g.refusal;
  const bool relays = g.own && !r.relays.empty() && r.relay_bind;
  const bool bind = relays && g.pass == 0;
  // In the first pass, with seen already sent, 3 others and 2 relays cost 0 + 3 + 4 = 7, as each
  // relay also gets a binding. In a later pass with 2 seen they cost 2 + 3 + 2 = 7.
  const std::size_t cost =
      (g.seen_done ? 0 : r.seen.size()) + r.others.size() + (relays ? r.relays.size() * (bind ? 2 : 1) : 0);
  if (!pay(cost)) return std::nullopt;
  due_.erase(due_.begin());
  step.socket = g.own ? g.own : shared_socket_locked();
  if (!g.seen_done) send_all(r.seen, r.datagram);
  send_all(r.others, r.datagram);
  if (relays) {
    // Bound first, so that the relay forwards what this socket sends.
    const base::Bytes binding = bind ? r.relay_bind() : base::Bytes{};
    for (const auto& relay : r.relays) {
      if (bind) step.sends.emplace_back(relay, binding);
      step.sends.emplace_back(relay, r.datagram);
    }
  }
  if (++g.pass == link::kDenySends) {
    // Its last pass: the socket of its own closes with the step.
    going_.erase(device);
    return step;
  }
  g.seen_done = false;
  // Measured from the first send, so delays do not add up: with a gap G the passes fall due at
  // started, started + G, started + 2G.
  g.due = g.started + link::kDenyRepeatGap * g.pass;
  due_.emplace(g.due, device);
  return step;
}

// Builds the refusal of the device first in line. True means the mutex was released meanwhile, so
// the caller must look at everything afresh; false means there was nothing to build.
bool RefusalSender::make_first(std::unique_lock<std::mutex>& lock) {
  if (line_.empty()) return false;
  const std::string device = line_.begin()->second;
  Going& first = going_.at(device);
  if (first.refusal) return false;
  const std::uint64_t offer = first.offer;
  Maker make = std::move(first.make);
  lock.unlock();
  std::optional<Refusal> made = make ? make() : std::nullopt;
  lock.lock();
  // Meanwhile replaced (or given up): what was made goes with it.
  const auto it = going_.find(device);
  if (it == going_.end() || it->second.offer != offer || it->second.pass >= 0) return true;
  // The maker was empty or gave no refusal, so the device leaves the line unanswered.
  if (!made) {
    drop_locked(it);
    return true;
  }
  it->second.refusal = std::move(made);
  return true;
}

void RefusalSender::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (make_first(lock)) continue;
    std::optional<Clock::time_point> wake;
    std::optional<Step> step = next_step(Clock::now(), wake);
    if (!step) {
      if (wake) {
        wake_.wait_until(lock, *wake);
      } else {
        // No wake-up is lost: the stop flag and the queues change under this mutex, which has been
        // held since they were last examined.
        wake_.wait(lock);
      }
      continue;
    }
    lock.unlock();
    if (step->socket)
      for (const auto& [to, bytes] : step->sends) (void)link::send_to(step->socket->get(), to, bytes);
    // Released before locking again, so a socket whose last holder is this step closes outside the
    // mutex.
    step.reset();
    lock.lock();
  }
}

}  // namespace tr::engine
