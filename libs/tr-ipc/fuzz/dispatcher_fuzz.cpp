// Arbitrary command names and argument bytes into the dispatcher. The input is
// either "\0" + two bytes choosing a command of the table + the argument
// text, or a name and the argument text separated by the first line break.
// Every call must be answered exactly once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>

#include "tr/ipc/dispatcher.hpp"

namespace {

class NoPermissions final : public tr::ipc::HostPermissions {
 public:
  bool input_injection() override { return false; }
  bool screen_capture_permitted() override { return false; }
};

tr::ipc::Dispatcher& dispatcher() {
  static tr::ipc::Dispatcher* d = [] {
    auto handles = tr::ipc::fallback_engine_handles();
    tr::ipc::Services s;
    s.engine = handles.api;
    s.video = handles.video;
    s.deep_links = std::make_shared<tr::ipc::DeepLinkQueue>();
    s.consents = std::make_shared<tr::ipc::PendingConsents>();
    s.incoming = std::make_shared<tr::ipc::IncomingSwitch>();
    s.permissions = std::make_shared<NoPermissions>();
    return new tr::ipc::Dispatcher(s, tr::ipc::DispatcherOptions{2, 16});
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string name;
  std::string_view args;
  if (size >= 3 && data[0] == 0) {
    const auto table = tr::ipc::command_table();
    name = std::string(table[(data[1] | (data[2] << 8)) % table.size()].name);
    args = input.substr(3);
  } else {
    const auto nl = input.find('\n');
    name = std::string(input.substr(0, nl));
    args = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  // Text of the program's own, never of the input's, reaches standard error.
  if (name == "log_video_latency") return 0;

  auto answered = std::make_shared<std::promise<tr::ipc::InvokeResult>>();
  auto future = answered->get_future();
  auto count = std::make_shared<int>(0);
  const bool handled =
      dispatcher().invoke(tr::ipc::CallContext{"main", {}}, name, args, [answered, count](tr::ipc::InvokeResult r) {
        if (++*count > 1) std::abort();
        answered->set_value(std::move(r));
      });
  const tr::ipc::InvokeResult r = future.get();
  if (handled != (tr::ipc::find_command(name) != nullptr)) std::abort();
  if (!handled && r.json != tr::ipc::not_found_text(name)) std::abort();
  return 0;
}
