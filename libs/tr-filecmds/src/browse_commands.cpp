// Remote browsing and editing through a peer's FileClient: fs_list,
// fs_search, fs_stat, fs_mkdir, fs_rename, fs_delete.
#include "commands.hpp"

#include "tr/files/path_safety.hpp"
#include "tr/ipc/args.hpp"

namespace tr::filecmds {
namespace {

// The cap handed to file_client_tree for the measuring walk of fs_delete; the delete request
// itself does not carry it.
constexpr std::uint32_t kDeleteMeasureLimit = 200'000;

// Argument 0 names the peer in all the commands here. The returned shared_ptr keeps the client
// alive once find_peer has released the FilesState lock, so a slow request neither holds that lock
// nor loses its client when the peer is dropped meanwhile.
base::Result<std::shared_ptr<files::FileClient>, std::string> client_of(FilesState& state, const Args& args) {
  return find_peer(state, text_arg(args, 0));
}

// Listings keep the server's truncated flag, so a cut listing never looks
// complete: {"entries": [...], "truncated": bool}.
FilesResult listing(files::ClientResult<files::Msg> reply) {
  if (!reply) return base::Err{reply.error().message()};
  // The reply is a variant over message kinds, so a successful request can still hold something
  // other than a listing; that becomes an error instead of an empty list.
  auto* e = std::get_if<files::Entries>(&*reply);
  if (!e) return base::Err{files::FileClientError::unexpected_reply().message()};
  base::Json out = base::Json::object();
  out["entries"] = entries_json(e->entries);
  out["truncated"] = e->truncated;
  return out;
}

}  // namespace

// "unfit" is present only for a name with a reason against it, so a reader must test for the key,
// not for null.
base::Json entry_json(const files::FileEntry& e) {
  base::Json o = base::Json::object();
  o["name"] = e.name;
  o["path"] = e.path;
  o["kind"] = std::string(files::wire_name(e.kind));
  o["size"] = e.size;
  o["mtimeMs"] = e.mtime_ms;
  // A name the list shows but no transfer can carry says why.
  if (auto why = files::unfit_name_reason(e.name)) o["unfit"] = *why;
  return o;
}

base::Json entries_json(const std::vector<files::FileEntry>& entries) {
  // Starting from an array makes an empty folder answer [] and not null.
  base::Json out = base::Json::array();
  for (const auto& e : entries) out.push_back(entry_json(e));
  return out;
}

FilesResult fs_list(FilesState& state, const Args& args) {
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  return listing(files::file_client_request(**client, files::List{text_arg(args, 1), text_arg(args, 2)}));
}

FilesResult fs_search(FilesState& state, const Args& args) {
  const auto& max = args.at(4);
  // The unsigned test comes first, so a negative, fractional or text value never reaches get. The
  // bound then makes the narrowing cast below lossless: 4294967295 passes, 4294967296 is refused.
  // A bad max is reported before the peer is looked up.
  if (!max.is_number_unsigned() || max.get<std::uint64_t>() > UINT32_MAX) {
    return base::Err{ipc::invalid_args_text("max", "fs_search", ipc::invalid_type_message(max, "u32"))};
  }
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  return listing(
      files::file_client_request(**client, files::Search{text_arg(args, 1), text_arg(args, 2), text_arg(args, 3),
                                                         static_cast<std::uint32_t>(max.get<std::uint64_t>())}));
}

FilesResult fs_stat(FilesState& state, const Args& args) {
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  auto entry = files::file_client_stat(**client, text_arg(args, 1), text_arg(args, 2));
  if (!entry) return base::Err{entry.error().message()};
  // Two layers: a failed request was returned above as an error, while a request that worked but
  // found no entry answers null.
  if (!*entry) return base::Json(nullptr);
  return entry_json(**entry);
}

FilesResult fs_mkdir(FilesState& state, const Args& args) {
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  if (auto r = files::file_client_mkdir(**client, text_arg(args, 1), text_arg(args, 2)); !r) {
    return base::Err{r.error().message()};
  }
  return base::Json(nullptr);
}

FilesResult fs_rename(FilesState& state, const Args& args) {
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  auto r = files::file_client_request(**client, files::Rename{text_arg(args, 1), text_arg(args, 2), text_arg(args, 3)});
  if (!r) return base::Err{r.error().message()};
  return base::Json(nullptr);
}

// Measures what goes (entries below plus the item itself, their bytes), then
// deletes recursively. The figures are those before the deletion.
FilesResult fs_delete(FilesState& state, const Args& args) {
  auto client = client_of(state, args);
  if (!client) return base::Err{client.error()};
  const std::string& root = text_arg(args, 1);
  const std::string& path = text_arg(args, 2);
  // The count starts at 1 for the item itself: a folder with three entries below it reports 4.
  std::uint64_t count = 1, total = 0;
  if (auto tree = files::file_client_tree(**client, root, path, kDeleteMeasureLimit)) {
    count += tree->entries.size();
    for (const auto& e : tree->entries) total += e.size;
  } else {
    // When the walk fails, count stays 1 and the size is the item's own. If this request fails
    // too, the command ends with nothing deleted; if it finds no entry, the total stays 0 and the
    // delete request still goes out to give the verdict.
    auto stat = files::file_client_stat(**client, root, path);
    if (!stat) return base::Err{stat.error().message()};
    if (*stat) total = (*stat)->size;
  }
  if (auto r = files::file_client_delete(**client, root, path); !r) return base::Err{r.error().message()};
  base::Json out = base::Json::object();
  out["deleted"] = true;
  out["entries"] = count;
  out["bytes"] = total;
  return out;
}

}  // namespace tr::filecmds
