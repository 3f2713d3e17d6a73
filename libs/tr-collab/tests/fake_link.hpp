#pragma once
// In-memory collaboration links for the tests: a pipe per direction, with an
// optional impairment (loss, reordering) drawn from a seeded generator, and
// switches that make send or receive fail.

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "tr/collab/wire.hpp"

namespace tr::collab::testing {

struct Impairment {
  double loss = 0;     // chance that a message is dropped
  double reorder = 0;  // chance that a message overtakes some of those queued before it
  std::mt19937_64* rng = nullptr;
};

struct Pipe {
  std::deque<std::string> reliable;
  std::deque<std::string> unreliable;
  Impairment impairment;
  bool fail_send = false;
  bool fail_recv = false;

  void push(std::deque<std::string>& q, std::string m) {
    if (impairment.rng) {
      std::uniform_real_distribution<double> u(0, 1);
      if (u(*impairment.rng) < impairment.loss) return;
      if (!q.empty() && u(*impairment.rng) < impairment.reorder) {
        std::uniform_int_distribution<std::size_t> back(1, std::min<std::size_t>(q.size(), 4));
        q.insert(q.end() - static_cast<std::ptrdiff_t>(back(*impairment.rng)), std::move(m));
        return;
      }
    }
    q.push_back(std::move(m));
  }
};

class FakeLink final : public CollabLink {
 public:
  FakeLink(std::shared_ptr<Pipe> out, std::shared_ptr<Pipe> in) : out_(std::move(out)), in_(std::move(in)) {}

  tr::base::Result<void, LinkError> send(std::string m) override {
    if (out_->fail_send) return tr::base::Err{LinkError{"broken pipe"}};
    out_->push(out_->reliable, std::move(m));
    return tr::base::ok_result;
  }
  tr::base::Result<std::optional<std::string>, LinkError> try_recv() override {
    if (in_->fail_recv) return tr::base::Err{LinkError{"closed"}};
    return pop(in_->reliable);
  }
  tr::base::Result<void, LinkError> send_unreliable(std::string m) override {
    if (out_->fail_send) return tr::base::Err{LinkError{"broken pipe"}};
    out_->push(out_->unreliable, std::move(m));
    return tr::base::ok_result;
  }
  tr::base::Result<std::optional<std::string>, LinkError> try_recv_unreliable() override {
    if (in_->fail_recv) return tr::base::Err{LinkError{"closed"}};
    return pop(in_->unreliable);
  }

 private:
  static std::optional<std::string> pop(std::deque<std::string>& q) {
    if (q.empty()) return std::nullopt;
    std::string m = std::move(q.front());
    q.pop_front();
    return m;
  }
  std::shared_ptr<Pipe> out_;
  std::shared_ptr<Pipe> in_;
};

// One end of a link as the test sees it: what the document sent, and where to
// put what it should receive.
struct Probe {
  std::shared_ptr<Pipe> sent = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> inbox = std::make_shared<Pipe>();
  std::unique_ptr<FakeLink> link() { return std::make_unique<FakeLink>(sent, inbox); }

  void deliver(std::string m) { inbox->reliable.push_back(std::move(m)); }
  void deliver_unreliable(std::string m) { inbox->unreliable.push_back(std::move(m)); }
  void deliver(const Wire& w) { deliver(encode_wire(w)); }

  // Decoded messages sent on the reliable direction since the last call.
  std::vector<Wire> take_sent() {
    std::vector<Wire> out;
    for (auto& m : sent->reliable) out.push_back(*decode_wire(m));
    sent->reliable.clear();
    return out;
  }
  std::vector<Wire> take_sent_unreliable() {
    std::vector<Wire> out;
    for (auto& m : sent->unreliable) out.push_back(*decode_wire(m));
    sent->unreliable.clear();
    return out;
  }
};

// Two documents' ends of one link.
inline std::pair<std::unique_ptr<FakeLink>, std::unique_ptr<FakeLink>> link_pair(Impairment a_to_b = {},
                                                                                 Impairment b_to_a = {}) {
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  ab->impairment = a_to_b;
  ba->impairment = b_to_a;
  return {std::make_unique<FakeLink>(ab, ba), std::make_unique<FakeLink>(ba, ab)};
}

}  // namespace tr::collab::testing
