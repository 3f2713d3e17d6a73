/*
 * Declares how printer and camera commands are run: by name and JSON arguments, against a
 * DevicesEnv that holds the print state, the tool paths and the source of video nodes. Replacing a
 * member of the environment changes what the commands work on.
 */
#pragma once
// The printer and camera commands of the front end, served for the dispatcher.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/devices/cameras.hpp"
#include "tr/devices/printing.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::devices {

struct DevicesEnv {
  // Shared, so copies of the environment use the same state and lock; the mutex inside could not
  // be copied.
  std::shared_ptr<PrintState> print_state = std::make_shared<PrintState>();
  PrintTools tools;
  std::function<std::vector<VideoNode>()> video_nodes = [] { return probe_video_nodes(); };
};

std::span<const std::string_view> devices_command_names();

base::Result<base::Json, std::string> run_devices_command(const DevicesEnv& env, std::string_view name,
                                                          const std::vector<base::Json>& args);

class DevicesCommands final : public ipc::CommandOwner {
 public:
  explicit DevicesCommands(DevicesEnv env) : env_(std::move(env)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;

 private:
  DevicesEnv env_;
};

}  // namespace tr::devices
