// tr-shell-crash-child <abort|segv|throw|throw-int|cap N>
// Installs the crash hook of the program's reporter (its settings in
// $XDG_CONFIG_HOME/tovak-remote, its service at $TR_RDV_URL) and fails the
// way asked. "cap N" sends N back-end reports one after another and prints
// how many the service accepted.

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tr/rdv_client/crash_upload.hpp"
#include "tr/shell/crash.hpp"

namespace {

[[gnu::noinline]] void fault(volatile int* p) { *p = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto& reporter = tr::shell::crash_reporter();
  tr::shell::install_crash_hook(reporter);
  const std::string mode = argv[1];
  if (mode == "abort") std::abort();
  if (mode == "segv") {
    // A page without any access: a real fault, not one the sanitizers catch first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fault(static_cast<volatile int*>(page));
    return 3;
  }
  if (mode == "throw") throw std::runtime_error("boom from the child");
  if (mode == "throw-int") throw 42;
  if (mode == "cap" && argc > 2) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) reporter.report_failure("report " + std::to_string(i), "child:0:0", "");
    std::printf("sent %llu\n", static_cast<unsigned long long>(tr::rdv_client::crash_sent_count()));
    return 0;
  }
  return 2;
}
