/*
 * Carries out the user's clipboard-file and shared-folder commands on a session's link. Sending
 * reads the clipboard, builds a hashed manifest, queues the offer and announces it on a new
 * stream, then waits for the reply; the file contents move later, when the other computer pulls.
 * Pasting leaves the transfer to paste_offer and then lists the new files on the clipboard. The
 * dispatcher finds the link before it looks at the command name, and its public wrapper passes
 * each error text through the file-link wording.
 */
#include "tr/cliphandoff/commands.hpp"

#include "tr/cliphandoff/share_ask.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tr/base/hex_id.hpp"
#include "tr/base/log.hpp"
#include "tr/base/utf8.hpp"
#include "tr/session_files/session_stream.hpp"

namespace tr::cliphandoff {

using base::Err;

namespace {

std::string over_cap(std::uint64_t amount, std::uint64_t cap) {
  return ClipboardError::over_cap(amount, cap).message();
}

// The manifest of the clipboard's files: each a regular file (not a link),
// hashed once here; the caps on count, path length and total size applied.
base::Result<FileHandoff, std::string> build_manifest(const std::vector<std::string>& paths) {
  // The over-cap error also serves counts and lengths: 1025 files give amount 1025 and cap 1024,
  // while exactly 1024 pass.
  if (paths.size() > kMaxFiles) return Err{over_cap(paths.size(), kMaxFiles)};
  FileHandoff m{kHandoffKind, {}, 0};
  for (const auto& path : paths) {
    if (path.size() > kMaxPathLen) return Err{over_cap(path.size(), kMaxPathLen)};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Err{ClipboardError::unreadable(std::strerror(errno)).message()};
    if (!S_ISREG(st.st_mode)) return Err{ClipboardError::not_regular(path).message()};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    // Summed before the file is opened, so a file that breaks the cap is not hashed. With 3 GiB
    // counted, a 2 GiB file makes 5368709120 against 4294967296 and is refused; exactly 4 GiB
    // passes. A sum that overflows 64 bits cannot be reported, so UINT64_MAX takes its place.
    if (__builtin_add_overflow(m.total_bytes, size, &total)) return Err{over_cap(UINT64_MAX, kByteCap)};
    if (total > kByteCap) return Err{over_cap(total, kByteCap)};
    m.total_bytes = total;
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after lstat, so a link's
    // target is not hashed in its place.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err{ClipboardError::unreadable(std::strerror(errno)).message()};
    auto digest = blake3_file_hex(fd);
    ::close(fd);
    if (!digest) return Err{ClipboardError::unreadable(digest.error()).message()};
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // For /home/u/a.txt the name is a.txt; a path ending in a slash leaves an empty one. A name
    // that is not valid UTF-8 changes in the lossy conversion and is refused, since it has to
    // travel as JSON text.
    if (name.empty() || name == "." || name == ".." || base::utf8_lossy(name) != name) {
      return Err{ClipboardError::not_regular(path).message()};
    }
    m.entries.push_back({std::move(name), size, std::move(*digest), path});
  }
  return m;
}

}  // namespace

base::Result<bool, std::string> send_clipboard_files(HandoffLink& link, Clipboard& clipboard) {
  auto paths = clipboard.read_file_paths();
  if (!paths) return Err{paths.error().message()};
  if (paths->empty()) return false;
  auto manifest = build_manifest(*paths);
  if (!manifest) return Err{manifest.error()};
  if (auto c = check_file_handoff(*manifest, kByteCap); !c) return Err{c.error().message()};
  if (auto v = verify_handoff_sources(*manifest, kByteCap); !v) return Err{v.error().message()};
  HandoffService& svc = *link.service;
  // The service may have been built with another cap than kByteCap, so the manifest must pass
  // under that one too before it is queued.
  if (auto v = verify_handoff_sources(*manifest, svc.byte_cap); !v) return Err{v.error().message()};

  const std::string id = base::random_hex(8);
  // Queued before it is announced, because the other computer may pull as soon as it has the
  // offer. The queue keeps the last eight, so a ninth offer pushes out the oldest.
  svc.push_outgoing({id, *manifest, true});
  auto opened = stream::rstream_open(svc.channel->table());
  if (!opened) return Err{opened.error().text};
  session_files::SessionStream s(std::move(*opened));
  const std::uint8_t prefix = session_files::kOfferPrefix;
  if (auto w = write_all(s, base::ByteView(&prefix, 1)); !w) return Err{w.error().text};
  if (auto w = write_json_frame(s, offer_msg_json({id, *manifest})); !w) return Err{w.error().text};
  auto reply = read_reply(s);
  if (!reply) return Err{reply.error().text};
  // Only an explicit refusal withdraws the offer here; after a stream error it stays queued, and
  // the other computer may still have received it.
  if (!reply->ok) {
    svc.remove_outgoing(id);
    s.close();
    return Err{reply->error.value_or(kPeerRefusedFiles)};
  }
  s.close();
  return true;
}

std::filesystem::path default_paste_folder() {
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const char* u = std::getenv("USERPROFILE")) {
    home = u;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home / "Downloads" / "Tovak Remote";
}

std::filesystem::path paste_folder(const std::optional<std::string>& dir) {
  // A dir of two spaces selects the default folder, while a path with a leading space is used with
  // that space.
  if (dir && dir->find_first_not_of(" \t\r\n\f\v") != std::string::npos) return *dir;
  return default_paste_folder();
}

base::Result<base::Json, std::string> paste_clipboard_files(HandoffLink& link, Clipboard& clipboard,
                                                            const std::string& offer_id,
                                                            const std::optional<std::string>& dir) {
  const auto folder = paste_folder(dir);
  auto pasted = paste_offer(link.service, offer_id, folder);
  if (!pasted) return Err{pasted.error().text};
  // The files are in the folder whatever the clipboard says; a clipboard
  // that cannot take them costs only the second way to reach them.
  std::error_code ec;
  // Resolved after the paste, as canonical needs an existing folder; it gives the clipboard
  // absolute paths free of links. On failure the folder is used as given.
  const auto canonical = std::filesystem::canonical(folder, ec);
  std::vector<std::string> paths;
  for (const auto& name : pasted->files) paths.push_back(((ec ? folder : canonical) / name).string());
  if (auto w = clipboard.write_file_paths(paths); !w) {
    base::diag("pasted files could not be put on the clipboard: " + w.error().message());
  }
  base::Json out = base::Json::object();
  out["offerId"] = pasted->offer_id;
  out["files"] = pasted->files;
  out["bytes"] = pasted->bytes;
  return out;
}

// Not among the names run_on_link knows, so its error text does not go through
// file_link_failure_text here.
base::Result<base::Json, std::string> clipboard_files_pending(CliphandoffState& state, std::string_view session_id) {
  auto link = cliphandoff_session_link(state, session_id);
  if (!link) return Err{link.error()};
  base::Json out = base::Json::array();
  for (const auto& s : (*link)->service->pending_offers()) out.push_back(offer_summary_json(s));
  return out;
}

namespace {

base::Result<base::Json, std::string> run_on_link(CliphandoffState& state, Clipboard& clipboard, std::string_view name,
                                                  const std::vector<base::Json>& args) {
  // A missing, null or non-string argument reads as absent, which is how an omitted dir reaches
  // the default folder.
  auto text_arg = [&](std::size_t i) -> std::optional<std::string> {
    if (i < args.size() && args[i].is_string()) return args[i].get<std::string>();
    return std::nullopt;
  };
  auto link = cliphandoff_session_link(state, text_arg(0).value_or(""));
  if (!link) return Err{link.error()};
  // The link is held until the body ends, so a session that ends meanwhile
  // is torn down only after it.
  if (name == "clipboard_files_send") {
    auto sent = send_clipboard_files(**link, clipboard);
    if (!sent) return Err{sent.error()};
    return base::Json(*sent);
  }
  if (name == "clipboard_files_paste") {
    return paste_clipboard_files(**link, clipboard, text_arg(1).value_or(""), text_arg(2));
  }
  if (name == "files_share_ask") {
    auto token = ask_shared_folders(**link);
    if (!token) return Err{token.error()};
    base::Json out = base::Json::object();
    out["token"] = *token;
    return out;
  }
  if (name == "files_share_code") {
    auto token = grant_shared_folders(**link);
    if (!token) return Err{token.error()};
    base::Json out = base::Json::object();
    out["token"] = *token;
    return out;
  }
  if (name == "files_share_answer") {
    // Only a JSON true in third place is a yes; a missing value, the string "true" or the number 1
    // counts as a no and so also reaches the grantor's deny.
    const bool allow = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    HandoffService& svc = *(*link)->service;
    // A no takes back what the asking computer was granted in this session,
    // before it hears the answer and even when its ask has lapsed.
    if (!allow && svc.share.grantor) svc.share.grantor->deny(svc.session_id, svc.peer);
    if (!svc.share_asks.answer(text_arg(1).value_or(""), allow)) return Err{std::string(kShareAskGone)};
    return base::Json(nullptr);
  }
  return Err{"Command " + std::string(name) + " not found"};
}

}  // namespace

base::Result<base::Json, std::string> run_clipboard_command(CliphandoffState& state, Clipboard& clipboard,
                                                            std::string_view name,
                                                            const std::vector<base::Json>& args) {
  auto out = run_on_link(state, clipboard, name, args);
  if (!out) return Err{session_files::file_link_failure_text(std::move(out).error())};
  return out;
}

}  // namespace tr::cliphandoff
