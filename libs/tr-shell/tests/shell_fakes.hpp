/*
 * Records calls as plain text lines, such as "show main" or "label id=text", which tests compare
 * word for word, so changing a line's wording breaks them. Taking the lines also empties the log,
 * so each comparison covers only what happened since the last one. Public fields switch failures
 * on and expose the tray's current state.
 */
#pragma once
// Fakes of the platform seams: a tray backend and the windows, both writing
// into one ordered log so a test can see what happened before what.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/ipc/bridge.hpp"
#include "tr/shell/tray.hpp"

namespace tr::shell::testing {

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

class FakeTrayBackend final : public TrayBackend {
 public:
  explicit FakeTrayBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  base::Result<void, std::string> build(std::span<const TrayEntry> entries, bool incoming_checked,
                                        std::function<void(std::string_view)> on_click) override {
    // Checked before anything is stored, so a failed build leaves the fake as it was.
    if (fail_build) return base::Err{*fail_build};
    // Entries without an id get no label. Building writes no log line, so a test's log begins with
    // the first change after it.
    for (const auto& e : entries)
      if (!e.id.empty()) labels[std::string(e.id)] = std::string(e.label);
    checked = incoming_checked;
    click = std::move(on_click);
    return base::ok_result;
  }
  base::Result<void, std::string> set_label(std::string_view id, std::string_view text) override {
    // A refused label is neither stored nor logged.
    if (fail_label_of == id) return base::Err{std::string("menu item is gone")};
    labels[std::string(id)] = std::string(text);
    log_->add("label " + std::string(id) + "=" + std::string(text));
    return base::ok_result;
  }
  base::Result<void, std::string> set_checked(std::string_view id, bool value) override {
    // Just the "incoming" item has its state kept; a change to another id shows in the log alone.
    if (id == "incoming") checked = value;
    log_->add("check " + std::string(id) + "=" + (value ? "true" : "false"));
    return base::ok_result;
  }
  bool set_tooltip(std::string_view text) override {
    tooltip = std::string(text);
    log_->add("tooltip " + tooltip);
    return true;
  }

  std::optional<std::string> fail_build;
  std::string fail_label_of;
  std::map<std::string, std::string> labels;
  bool checked = false;
  std::string tooltip = "Tovak Remote";
  // Empty until build succeeds; calling it before that throws std::bad_function_call.
  std::function<void(std::string_view)> click;

 private:
  std::shared_ptr<Log> log_;
};

class FakeWindows final : public ShellWindows {
 public:
  explicit FakeWindows(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void show_main_window() override { log_->add("show main"); }
  void raise_any_window() override { log_->add("raise any"); }
  void quit() override { log_->add("quit"); }

 private:
  std::shared_ptr<Log> log_;
};

class LoggingSink final : public ipc::EventSink {
 public:
  explicit LoggingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  base::Result<void, std::string> emit(std::string_view event, std::string_view payload) override {
    // Logged before the failure is returned, so a test can see that the emit was tried even when
    // it failed.
    log_->add("emit " + std::string(event) + " " + std::string(payload));
    if (fail) return base::Err{std::string("no listener")};
    return base::ok_result;
  }
  bool fail = false;

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace tr::shell::testing
