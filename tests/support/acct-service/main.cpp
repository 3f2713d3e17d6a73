// tr-acct-test-service [--fleet-token TOKEN] [--technician-token TOKEN] [--offline-device ID:MESSAGE]...
// Serves the account and fleet stand-in on 127.0.0.1 (a real /bin/sh in a pty
// on the device side of each fleet shell), prints its base address on one
// line, and runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tr/test/acct_test_service.hpp"

int main(int argc, char** argv) {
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
      std::fprintf(stderr, "usage: tr-acct-test-service [--fleet-token TOKEN] [--technician-token TOKEN] [--offline-device ID:MESSAGE]...\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
