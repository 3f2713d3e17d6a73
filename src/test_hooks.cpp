/*
 * Wraps an input sink or an incoming gate in a decorator for tests that drive the running program.
 * One decorator writes a log line before it passes an input event on; the other turns the gate's
 * Pass into a question. The factories do not look at the environment themselves, so a caller tests
 * the switch first and wraps only then. A decorator shares ownership of what it wraps and forwards
 * the remaining calls unchanged.
 */
#include "test_hooks.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "tr/base/log.hpp"

namespace tr::app {
namespace {

// Exact match: an unset or empty variable, "true" and "01" all count as off.
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

class LoggedInputSink final : public session::InputSink {
 public:
  explicit LoggedInputSink(std::shared_ptr<session::InputSink> inner) : inner_(std::move(inner)) {}
  void inject(const session::InputEvent& event) override {
    // Logged before forwarding, so the line appears whatever the inner sink then does with the
    // event.
    base::diag("input " + input_event_log_text(event));
    inner_->inject(event);
  }
  void release() override { inner_->release(); }
  bool takes_input() const override { return inner_->takes_input(); }

 private:
  std::shared_ptr<session::InputSink> inner_;
};

class AskAfterChain final : public engine::IncomingGate {
 public:
  AskAfterChain(std::shared_ptr<engine::IncomingGate> chain, std::uint64_t timeout_s)
      : chain_(std::move(chain)), timeout_s_(timeout_s) {}
  engine::GateAnswer check(const engine::IncomingRequest& request) override {
    engine::GateAnswer answer = chain_->check(request);
    // Only Pass is replaced. Any other answer goes out as the chain gave it, so the wrapper cannot
    // soften a refusal.
    if (std::holds_alternative<engine::Pass>(answer)) return engine::Ask{timeout_s_, 0};
    return answer;
  }

  void admitted(const engine::IncomingRequest& request, const engine::Admitted& outcome) override {
    chain_->admitted(request, outcome);
  }

 private:
  std::shared_ptr<engine::IncomingGate> chain_;
  std::uint64_t timeout_s_;
};

}  // namespace

bool test_input_log_enabled() { return env_is_one("TR_TEST_INPUT_LOG"); }
bool test_ask_consent_enabled() { return env_is_one("TR_TEST_ASK_CONSENT"); }

std::string input_event_log_text(const session::InputEvent& e) {
  using Kind = session::InputEvent::Kind;
  switch (e.kind) {
    case Kind::Move: return "m";
    case Kind::Button: return "b" + std::to_string(e.button) + (e.down ? "+" : "-");
    case Kind::Scroll: return "s" + std::to_string(e.dx) + "," + std::to_string(e.dy);
    case Kind::Key: return std::string("k") + (e.down ? "+" : "-");
  }
  // Reached only when kind holds a value that no case names; without it such an event would run
  // off the end of the function.
  return "?";
}

std::shared_ptr<session::InputSink> logged_input_sink(std::shared_ptr<session::InputSink> sink) {
  // Wrapping a null sink would give callers a non-null one that dereferences null at the first
  // event.
  if (!sink) return sink;
  return std::make_shared<LoggedInputSink>(std::move(sink));
}

std::shared_ptr<engine::IncomingGate> ask_after_chain(std::shared_ptr<engine::IncomingGate> chain,
                                                      std::uint64_t timeout_s) {
  return std::make_shared<AskAfterChain>(std::move(chain), timeout_s);
}

}  // namespace tr::app
