#pragma once
// The command functions, one file per group; the table is files_commands.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tr/filecmds/files_commands.hpp"
#include "tr/files/messages.hpp"

namespace tr::filecmds {

using Args = std::vector<base::Json>;

// Argument access for the functions: the dispatcher has checked the types
// of every argument the table names, so these only read.
inline const std::string& text_arg(const Args& args, std::size_t i) { return args.at(i).get_ref<const std::string&>(); }
inline bool bool_arg(const Args& args, std::size_t i) { return args.at(i).get<bool>(); }

base::Json entry_json(const files::FileEntry& e);
base::Json entries_json(const std::vector<files::FileEntry>& entries);
base::Json root_infos_json(const std::vector<files::RootInfo>& roots);
base::Json perms_json(const files::Perms& perms);

// Shared folders and local browsing.
FilesResult files_state(FilesState& state, const Args& args);
FilesResult files_save_settings(FilesState& state, const Args& args);
FilesResult files_local_roots(FilesState& state, const Args& args);
FilesResult files_add_root(FilesState& state, const Args& args);
FilesResult files_remove_root(FilesState& state, const Args& args);
FilesResult files_list_local(const Args& args);
FilesResult files_local_places(const Args& args);

// Peers.
FilesResult files_link(FilesState& state, const Args& args);
FilesResult peer_connect(FilesState& state, const Args& args);
FilesResult peer_disconnect(FilesState& state, const Args& args);

// What the other computers of sessions may reach.
FilesResult files_share_grants(FilesState& state, const Args& args);
FilesResult files_share_revoke(FilesState& state, const Args& args);

// Remote browsing and editing.
FilesResult fs_list(FilesState& state, const Args& args);
FilesResult fs_search(FilesState& state, const Args& args);
FilesResult fs_stat(FilesState& state, const Args& args);
FilesResult fs_mkdir(FilesState& state, const Args& args);
FilesResult fs_rename(FilesState& state, const Args& args);
FilesResult fs_delete(FilesState& state, const Args& args);

}  // namespace tr::filecmds
