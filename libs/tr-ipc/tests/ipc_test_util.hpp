/*
 * Lets a test send commands through a Dispatcher and read back both the answer and the operations
 * that reached the engine. fake_services wraps an engine in a full set of services, the test
 * builds a Dispatcher from them, and call sends one command and blocks until its callback has run.
 * The fake engine logs an operation before it chooses between its fixed record and the failure
 * text, so failed operations show up in calls() too. The log has a mutex because commands may run
 * on pool threads; the public fields have none, so set them before sending commands.
 */
#pragma once
// Helpers shared by the command layer's tests: an engine that records what it
// was asked, fixed permissions, and a call that waits for its answer.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tr/ipc/dispatcher.hpp"
#include "tr/link/link.hpp"

namespace tr::ipc::test {

// Answers from fixed records and keeps one line per call ("connect 123 ABC oneTimeCode").
class FakeEngine final : public EngineApi {
 public:
  // Issue and expiry lie 600'000 apart, the same span the real engine's codes have. Rotation
  // returns this record unchanged, so a test sees a rotation only in the call log.
  Identity identity{"123456789", "Studio", DeviceOs::Linux, "ABC-DEF", 1'700'000'000'000, 1'700'000'600'000};
  std::vector<DeviceEntry> devices;
  std::vector<RecentConnection> recent;
  SessionInfo session;
  Settings settings;
  std::string fail_with;  // every operation fails with this text when set

  EngineResult<Identity> get_identity() override { return answer("get_identity", identity); }
  EngineResult<Identity> rotate_one_time_code() override { return answer("rotate_one_time_code", identity); }
  EngineResult<std::vector<DeviceEntry>> list_devices() override { return answer("list_devices", devices); }
  EngineResult<std::vector<RecentConnection>> list_recent() override { return answer("list_recent", recent); }
  // Set: connect waits (at most 30 s) until it is cancelled, as a connect to
  // a host that never answers would.
  bool hold_connects = false;

  EngineResult<SessionInfo> connect(ConnectRequest r) override {
    // A held connect is logged by its connect_id, not by device and secret. The result of answer
    // is dropped, so fail_with does not change how a held connect ends.
    if (hold_connects) {
      (void)answer("connect " + r.connect_id, session);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Polls every 5 ms without holding the log mutex, so other operations can be logged
      // meanwhile. A null keep_going ends the loop at once; that, a cancel and the 30 s limit all
      // give the same cancelled error.
      while (r.keep_going && r.keep_going->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return base::Err{EngineError{EngineError::Kind::Rendezvous, std::string(link::kLinkCancelledText)}};
    }
    return answer("connect " + r.device_id + " " + r.secret + " " +
                      (r.secret_kind == SecretKind::Password ? "password" : "oneTimeCode"),
                  session);
  }
  EngineResult<void> end_session(std::string_view id) override { return done("end_session " + std::string(id)); }
  EngineResult<void> set_quality(std::string_view id, Quality q) override {
    return done("set_quality " + std::string(id) + " " + std::string(to_string(q)));
  }
  EngineResult<void> select_display(std::string_view id, std::string_view d) override {
    return done("select_display " + std::string(id) + " " + std::string(d));
  }
  EngineResult<void> sync_clipboard(std::string_view id) override { return done("sync_clipboard " + std::string(id)); }
  EngineResult<void> send_files(FileTransferRequest r) override {
    std::string line = "send_files " + r.session_id;
    for (const auto& p : r.paths) line += " " + p;
    return done(line);
  }
  EngineResult<void> send_key_combo(std::string_view id, std::vector<std::string> keys) override {
    std::string line = "send_key_combo " + std::string(id);
    for (const auto& k : keys) line += " " + k;
    return done(line);
  }
  EngineResult<Settings> get_settings() override { return answer("get_settings", settings); }
  EngineResult<Settings> update_settings(const SettingsPatch& p) override {
    // Only the fields present in the patch are logged, in this fixed order, for example
    // "update_settings unattended=on twoFactor=off". The patch is not applied: the answer is the
    // settings field as the test left it.
    std::string line = "update_settings";
    if (p.quality) line += " quality=" + std::string(to_string(*p.quality));
    if (p.codec) line += " codec=" + std::string(to_string(*p.codec));
    if (p.unattended_access) line += std::string(" unattended=") + (p.unattended_access->enabled ? "on" : "off");
    if (p.two_factor_enabled) line += std::string(" twoFactor=") + (*p.two_factor_enabled ? "on" : "off");
    if (p.theme) line += " theme=" + std::string(to_string(*p.theme));
    return answer(line, settings);
  }
  EngineResult<void> set_unattended_password(std::string pw) override { return done("set_unattended_password " + pw); }

  // Returns a copy taken under the lock, so a test can walk it while commands still add lines.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  template <class T>
  EngineResult<T> answer(std::string call, const T& value) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (!fail_with.empty()) return base::Err{EngineError{EngineError::Kind::InvalidInput, fail_with}};
    return value;
  }
  EngineResult<void> done(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (!fail_with.empty()) return base::Err{EngineError{EngineError::Kind::InvalidInput, fail_with}};
    return base::ok_result;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FixedPermissions final : public HostPermissions {
 public:
  FixedPermissions(bool input, bool capture) : input_(input), capture_(capture) {}
  bool input_injection() override { return input_; }
  bool screen_capture_permitted() override { return capture_; }

 private:
  bool input_;
  bool capture_;
};

// Services over a fake engine, with fresh process-wide values of their own.
inline Services fake_services(std::shared_ptr<EngineApi> engine) {
  Services s;
  s.engine = std::move(engine);
  s.video = std::make_shared<VideoState>();
  s.deep_links = std::make_shared<DeepLinkQueue>();
  s.consents = std::make_shared<PendingConsents>();
  s.incoming = std::make_shared<IncomingSwitch>();
  s.permissions = std::make_shared<FixedPermissions>(true, true);
  return s;
}

struct Answer {
  bool handled = false;
  InvokeResult result;
};

// Calls and waits for the answer (async commands answer from the pool).
inline Answer call(Dispatcher& d, std::string_view name, std::string_view args, std::string label = "main") {
  // Shared with the callback, which may still run after this function has given up waiting. The
  // callback must run at most once, since a second set_value throws.
  auto promise = std::make_shared<std::promise<InvokeResult>>();
  auto future = promise->get_future();
  CallContext ctx{std::move(label), {}};
  Answer a;
  a.handled = d.invoke(ctx, name, args, [promise](InvokeResult r) { promise->set_value(std::move(r)); });
  // Longer than the 30 s a held connect can last, so such a connect still delivers its own error
  // instead of "<no answer>".
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    a.result = InvokeResult{false, "<no answer>"};
    return a;
  }
  a.result = future.get();
  return a;
}

inline InvokeResult ok(std::string json) { return InvokeResult{true, std::move(json)}; }
inline InvokeResult err(std::string text) { return InvokeResult{false, std::move(text)}; }

}  // namespace tr::ipc::test
