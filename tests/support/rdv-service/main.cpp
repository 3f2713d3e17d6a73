// tr-rdv-test-service [--cert FILE --key FILE] [--skew-ms N] [--port N] [--verbose]
// Serves the stand-in rendezvous service on 127.0.0.1, prints its base address
// on one line, and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tr/test/rdv_test_service.hpp"

// Turns the command line into a service configuration, starts the service and sleeps in sigwait()
// until a signal ends it. Both signals are blocked before the service starts its threads, which
// inherit the mask, so sigwait() here receives them. An unknown option, or one lacking its value,
// exits with 2, and a failed start with 1.
int main(int argc, char** argv) {
  tr::test::RdvServiceConfig config;
  long long skew_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--cert" && i + 1 < argc) {
      config.cert_file = argv[++i];
    } else if (arg == "--key" && i + 1 < argc) {
      config.key_file = argv[++i];
    } else if (arg == "--skew-ms" && i + 1 < argc) {
      skew_ms = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--port" && i + 1 < argc) {
      config.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--verbose") {
      config.verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: tr-rdv-test-service [--cert FILE --key FILE] [--skew-ms N] [--port N] [--verbose]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tr::test::RdvTestService service(config);
  if (!service.start()) {
    std::fprintf(stderr, "tr-rdv-test-service: could not start\n");
    return 1;
  }
  // Set before the address is printed, so a client that waits for that line meets the skewed clock
  // from its first request.
  service.set_clock_skew_ms(skew_ms);
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.stop();
  return 0;
}
