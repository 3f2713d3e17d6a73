// files_share_grants, files_share_revoke: what the other computers of
// sessions were allowed to reach, and taking it back.
#include "commands.hpp"

namespace tr::filecmds {

FilesResult files_share_grants(FilesState& state, const Args&) { return share_grants_json(state.grants->list()); }

// A grant that already ended (with its session, say) is no error: what the
// person wanted is so.
FilesResult files_share_revoke(FilesState& state, const Args& args) {
  state.grants->revoke(text_arg(args, 0));
  return base::Json(nullptr);
}

}  // namespace tr::filecmds
