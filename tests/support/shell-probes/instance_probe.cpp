// tr-shell-instance-probe <runtime folder> [arguments…]
// The first launch prints "first", then for every later launch takes the
// links of its arguments through the deep-link path and prints what
// `deep_link_take` answers ("took [...]"). It ends when its standard input
// closes. A later launch forwards its arguments and exits 0.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tr/ipc/dispatcher.hpp"
#include "tr/shell/deep_links.hpp"
#include "tr/shell/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tr::shell::InstanceMessage mine;
  for (int i = 2; i < argc; ++i) mine.args.emplace_back(argv[i]);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) mine.cwd = cwd;

  auto queue = std::make_shared<tr::ipc::DeepLinkQueue>();
  tr::ipc::Services services;
  services.deep_links = queue;
  tr::ipc::Dispatcher dispatcher(services);
  auto start = tr::shell::start_single_instance(argv[1], mine, [&](tr::shell::InstanceMessage m) {
    const std::string_view schemes[] = {"tovak", "pairing"};
    const auto links = tr::shell::links_in_arguments(m.args, schemes);
    tr::shell::on_deep_link_event(*queue, nullptr, nullptr, tr::shell::deep_link_payload(links));
    dispatcher.invoke({}, "deep_link_take", "{}", [](tr::ipc::InvokeResult r) {
      std::printf("took %s\n", r.json.c_str());
      std::fflush(stdout);
    });
  });
  if (!start) {
    std::fprintf(stderr, "%s\n", start.error().c_str());
    return 1;
  }
  if (start->forwarded) return 0;
  std::printf("first\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
