// tr-acct-test-service [--fleet-token TOKEN] [--technician-token TOKEN] [--offline-device ID:MESSAGE]...
// Serves the account and fleet stand-in on 127.0.0.1 (a real /bin/sh in a pty
// on the device side of each fleet shell), prints its base address on one
// line, and runs until SIGINT or SIGTERM.
//
// tr-acct-test-service --device BASE ENROLMENT_TOKEN NAME
// Plays a fleet device: enrols at BASE, prints "device {id}" on one line (or
// the refusal on stderr, exit 1), then runs the script jobs it is given until
// SIGINT or SIGTERM.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tr/test/acct_test_service.hpp"
#include "tr/test/fleet_device.hpp"

namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int run_device(const std::string& base, const std::string& token, const std::string& name) {
  sigset_t signals = stop_signals();
  const auto enrolment = tr::test::enrol_fleet_device(base, token, name);
  if (enrolment.device_id == 0) {
    std::fprintf(stderr, "tr-acct-test-service: %s\n", enrolment.error.c_str());
    return 1;
  }
  std::printf("device %llu\n", static_cast<unsigned long long>(enrolment.device_id));
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread device([&] { tr::test::run_fleet_device(base, enrolment.device_token, stop); });
  int received = 0;
  sigwait(&signals, &received);
  stop = true;
  device.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--device") return run_device(argv[2], argv[3], argv[4]);
  tr::test::AcctTestService service;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fleet-token" && i + 1 < argc) {
      service.set_fleet_token(argv[++i]);
    } else if (arg == "--technician-token" && i + 1 < argc) {
      service.set_technician_token(argv[++i]);
    } else if (arg == "--offline-device" && i + 1 < argc) {
      const std::string value = argv[++i];
      const auto colon = value.find(':');
      char* end = nullptr;
      const unsigned long long device = std::strtoull(value.c_str(), &end, 10);
      if (colon == std::string::npos || end != value.c_str() + colon) {
        std::fprintf(stderr, "tr-acct-test-service: --offline-device needs ID:MESSAGE\n");
        return 2;
      }
      service.set_offline_device(device, value.substr(colon + 1));
    } else {
      std::fprintf(stderr,
                   "usage: tr-acct-test-service [--fleet-token TOKEN] [--technician-token TOKEN] [--offline-device "
                   "ID:MESSAGE]...\n");
      return 2;
    }
  }
  sigset_t signals = stop_signals();
  if (!service.start()) {
    std::fprintf(stderr, "tr-acct-test-service: could not start\n");
    return 1;
  }
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
