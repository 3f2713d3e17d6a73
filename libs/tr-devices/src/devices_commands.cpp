#include "tr/devices/devices_commands.hpp"

#include <array>

namespace tr::devices {
namespace {

using base::Err;
using base::Json;

constexpr std::array<std::string_view, 5> kNames = {
    "devices_camera_request_permission",
    "devices_print_jobs",
    "devices_set_print",
    "devices_status",
    "devices_test_print",
};

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

std::span<const std::string_view> devices_command_names() { return kNames; }

base::Result<Json, std::string> run_devices_command(const DevicesEnv& env, std::string_view name,
                                                    const std::vector<Json>& args) {
  if (name == "devices_status") {
    const CameraScan cameras = cameras_from(env.video_nodes());
    const PrinterScan printers = scan_printers(env.tools);
    Json status = devices_status_json(printers.printers, cameras);
    // A print system that did not answer is said so, not shown as no printers.
    status["printSystem"] = printers.answered ? Json(nullptr) : Json(print_system_silent_text(env.tools));
    // The remote-printing switch as the program holds it, so that the page
    // shows the program's state rather than a stored wish of its own.
    std::lock_guard lock(env.print_state->lock);
    status["printEnabled"] = env.print_state->enabled;
    status["printer"] = env.print_state->printer ? Json(*env.print_state->printer) : Json(nullptr);
    return status;
  }
  // Camera access on Linux is the device node's permission: there is
  // nothing to ask, and a later devices_status shows what holds.
  if (name == "devices_camera_request_permission") return Json(nullptr);
  if (name == "devices_print_jobs") {
    std::vector<PrintJob> jobs;
    {
      std::lock_guard lock(env.print_state->lock);
      jobs = env.print_state->jobs;
    }
    return print_jobs_json(jobs);
  }
  if (name == "devices_set_print") {
    const bool enabled = args[0].get<bool>();
    const std::optional<std::string> printer = optional_text(args[1]);
    if (printer && !valid_printer_name(*printer)) return Err{std::string(kInvalidPrinterText)};
    std::lock_guard lock(env.print_state->lock);
    env.print_state->enabled = enabled;
    env.print_state->printer = printer;
    return Json(nullptr);
  }
  if (name == "devices_test_print") {
    auto job = print_test_page(env.tools, optional_text(args[0]));
    if (!job) return Err{std::move(job.error())};
    return Json(*job);
  }
  return Err{ipc::not_found_text(name)};
}

void DevicesCommands::invoke(const ipc::CallContext&, const ipc::CommandSpec& command, std::vector<Json> args,
                             ipc::InvokeDone done) {
  auto result = run_devices_command(env_, command.name, args);
  if (result) {
    done(ipc::InvokeResult{true, base::dump_json(*result)});
  } else {
    done(ipc::InvokeResult{false, std::move(result.error())});
  }
}

}  // namespace tr::devices
