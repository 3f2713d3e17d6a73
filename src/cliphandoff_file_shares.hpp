#pragma once
// This computer's shared folders as the clipboard hand-off offers them to
// the other computer of a session: the local file service serves that
// computer's connections over the session's link, and this computer's
// person's answers to its asks make and end grants in the file service's
// table. Kept apart from the command wiring so that test programs attach
// the hand-off the same way the application does.

#include <memory>

#include "tr/cliphandoff/service.hpp"
#include "tr/filecmds/files_state.hpp"

namespace tr::app {

// Serves with the file service registered in `files` (none: closed unserved).
cliphandoff::SharedFolderServer session_shared_folders(std::shared_ptr<filecmds::FilesStateSlot> files);

// Grants in the table of the file service registered in `files`; nothing to
// grant while no file service runs.
std::shared_ptr<cliphandoff::ShareGrantor> file_share_grantor(std::shared_ptr<filecmds::FilesStateSlot> files);

// A session that ended takes its grants with it.
void end_session_file_shares(const filecmds::FilesStateSlot& files, std::string_view session_id);

}  // namespace tr::app
