#pragma once
// The headless statistics run of a loopback session (--loopback-stats).

namespace tr::app {

// `argv` holds the options after "--loopback-stats"; returns the exit status.
int run_loopback_stats(int argc, char** argv);

}  // namespace tr::app
