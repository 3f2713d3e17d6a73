#pragma once
// A PulseAudio daemon for one test: started in a fresh private runtime
// folder with no configuration of the user's, a null sink "tr_null" (the
// default sink; its monitor is what "the computer plays") and, when asked, a
// sine source "tr_sine" (the default input, fed by a second sink "tr_mic"). While the fixture lives,
// PULSE_SERVER points this process at it; it is stopped, reaped and its
// folder removed when the fixture goes away, even when the test fails.
// A start that fails or stalls (as on a busy machine) is tried again a few
// times, each try bounded; each failed try is printed on standard error with
// what the daemon printed and logged.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tr/testsupport/spawn.hpp"

namespace tr::testsupport {

class PulseDaemon {
 public:
  struct Options {
    std::optional<unsigned> sine_hz = 1000;  // no value: no sine source
    unsigned sine_rate = 48000;
    bool set_env = true;  // point this process's PULSE_SERVER at it
    StartTries tries;
  };

  // Whether there is a pulseaudio to start: a test skips without one.
  static bool installed();
  // nullptr when the daemon cannot be started; `why` then says why: that
  // pulseaudio is not installed, or each try's end and what it printed.
  static std::unique_ptr<PulseDaemon> start(Options options, std::string* why = nullptr);
  static std::unique_ptr<PulseDaemon> start(std::string* why = nullptr) { return start(Options{}, why); }
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<socket>", for PULSE_SERVER.
  const std::string& server() const { return server_; }
  const std::string& folder() const { return folder_; }

  // Runs pactl against this daemon; its standard output, or nothing when it failed.
  std::optional<std::string> pactl(const std::string& arguments) const;

  // Stops the daemon, as a sound server that goes away; start_again brings
  // it back on the same socket with the same sinks (false and `why` when it
  // does not answer).
  void stop();
  bool start_again(std::string* why = nullptr);

 private:
  PulseDaemon() = default;
  bool launch(std::string* why);
  // One try: empty when the daemon answers and has its defaults, else how
  // it failed (it is stopped then).
  std::string try_launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& printed, const std::string& socket);
  Options options_;
  pid_t pid_ = -1;
  std::string folder_;
  std::string server_;
  std::optional<std::string> old_server_;
  bool set_env_ = false;
};

}  // namespace tr::testsupport
