// A UDP relay for multi-process tests: prints its port on the first line of
// standard output and relays until standard input closes.
//   tr-udp-relay [--ip A] [--port N] [--drop P] [--delay MS] [--jitter MS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tr/testsupport/udp_fixtures.hpp"

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  int port = 0;
  tr::testsupport::Impairment imp;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--ip")
      ip = argv[i + 1];
    else if (k == "--port")
      port = v;
    else if (k == "--drop")
      imp.drop_percent = v;
    else if (k == "--delay")
      imp.delay_ms = v;
    else if (k == "--jitter")
      imp.jitter_ms = v;
    else {
      std::fprintf(stderr, "tr-udp-relay: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  tr::testsupport::UdpRelay relay(ip, static_cast<std::uint16_t>(port), imp);
  std::printf("%u\n", relay.port());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {}
  return 0;
}
