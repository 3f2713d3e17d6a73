#pragma once
// The ten collaboration commands of the front end. They are synchronous: each
// runs to its answer on the thread that delivers the call. Arguments arrive
// checked against the command table (in its order); errors answer as their
// display texts.

#include <memory>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/collab_host/state.hpp"
#include "tr/collab_host/surfaces.hpp"
#include "tr/ipc/command_table.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::collab_host {

// The invite commands for a session id that names no open collaboration session.
inline constexpr const char* kNoCollabSessionText = "No collaboration is open for this session.";
// Opening a collaboration (a link or the host's windows) for an id that names
// no session this computer hosts or views.
using ipc::kNoLiveSessionText;

// Runs one collaboration command. `window` is the calling page's window label;
// `windows` may be null (no desktop shell: the surfaces answer "no monitor").
base::Result<base::Json, std::string> run_collab_command(const CollabEnv& env, CollabWindowShell* windows,
                                                         std::string_view name, const std::vector<base::Json>& args,
                                                         std::string_view window = {});

class CollabCommands final : public ipc::CommandOwner {
 public:
  CollabCommands(CollabEnv env, std::shared_ptr<CollabWindowShell> windows)
      : env_(std::move(env)), windows_(std::move(windows)) {}
  void invoke(const ipc::CallContext& context, const ipc::CommandSpec& command, std::vector<base::Json> args,
              ipc::InvokeDone done) override;
  const CollabEnv& env() const { return env_; }

 private:
  CollabEnv env_;
  std::shared_ptr<CollabWindowShell> windows_;
};

}  // namespace tr::collab_host
