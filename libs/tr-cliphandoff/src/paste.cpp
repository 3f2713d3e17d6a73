/*
 * Carries out a paste of files that the other computer offered. paste_offer copies the offer's
 * entries, holds a free name in the target folder for each one, registers a file server under a
 * fresh paste id, and then sends a pull request so that the other side uploads into those names.
 * The entries, the reserved names and req.dest share one index order, which the checks and the
 * clean-up rely on. The server stays registered only while pull_and_check runs; afterwards either
 * the offer is dropped from the incoming list or the folder is cleaned up.
 */
#include "tr/cliphandoff/paste.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tr/base/blake3.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/hex_id.hpp"
#include "tr/session_files/session_stream.hpp"
#include "tr/files/partial_file.hpp"
#include "tr/files/settings.hpp"
#include "tr/files/unique_fd.hpp"

namespace tr::cliphandoff {

using base::Err;

namespace {

// One wanted name gets at most 10000 candidates, n = 0 to 9999, before the paste is refused.
constexpr unsigned kMaxNumbered = 9999;
constexpr std::size_t kCheckBlock = 1'048'576;

std::string sys_text(int err) { return std::strerror(err); }

// Folds only ASCII A to Z, so the digests "AB12" and "ab12" compare equal whatever the locale.
bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Size and digest of the folder's file `name`, not following a link.
base::Result<std::pair<std::uint64_t, std::string>, std::string> hash_entry(int dir_fd, const std::string& name) {
  // Opening relative to dir_fd keeps the check in the same folder even if its path is renamed or
  // replaced meanwhile.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err{sys_text(errno)};
  files::UniqueFd guard(fd);
  std::vector<std::uint8_t> buf(kCheckBlock);
  base::Blake3 hasher;
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read is no failure: nothing was read or counted, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return Err{sys_text(errno)};
    }
    if (n == 0) break;
    hasher.update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  return std::pair{count, base::to_hex(hasher.finalize())};
}

// A file that cannot be opened or read counts as not matching, so clean_up does not take it for a
// delivered one.
bool matches(int dir_fd, const std::string& name, const FileHandoffEntry& e) {
  auto h = hash_entry(dir_fd, name);
  return h && h->first == e.size && same_text_ignoring_case(h->second, e.blake3);
}

// Removes what a failed paste left: an untouched placeholder, or a file
// whose bytes are the announced ones (this paste delivered it), and the file
// service's partial file and log of each name. A file someone else put under
// one of these names since is left alone.
void clean_up(int dir_fd, const std::vector<ReservedName>& names, const std::vector<FileHandoffEntry>& entries) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& r = names[i];
    struct stat st {};
    if (::fstatat(dir_fd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      // Device and inode identify the very file that reserve_free_name created. A file with
      // another inode under this name has to prove itself by its content instead.
      const bool placeholder = st.st_dev == r.dev && st.st_ino == r.ino;
      // When reserving itself fails, paste_offer passes no entries, as nothing has been
      // transferred by then; the index test keeps that empty list from being read.
      if (placeholder || (i < entries.size() && matches(dir_fd, r.name, entries[i]))) {
        ::unlinkat(dir_fd, r.name.c_str(), 0);
      }
    }
    // This runs whether or not the name itself was removed above.
    files::part_remove(dir_fd, r.name);
  }
}

// Takes the paste's server out of svc.pastes when the scope ends, on an early return or an
// exception too, so that no later stream can look the id up. It holds the service by reference and
// must not outlive it.
struct Unregister {
  HandoffService& svc;
  std::string paste_id;
  ~Unregister() {
    std::lock_guard lock(svc.pastes_mu);
    svc.pastes.erase(paste_id);
  }
};

// Steps that talk to the other computer and check what arrived.
base::Result<void, HandoffError> pull_and_check(HandoffService& svc, const PullReq& req, int dir_fd,
                                                const std::vector<FileHandoffEntry>& entries) {
  auto opened = stream::rstream_open(svc.channel->table());
  if (!opened) return Err{HandoffError::io(opened.error().text)};
  session_files::SessionStream s(std::move(*opened));
  // serve_handoff_stream on the other side switches on this one byte, so it has to go out before
  // the request frame.
  const std::uint8_t prefix = session_files::kPullPrefix;
  if (auto w = write_all(s, base::ByteView(&prefix, 1)); !w) return Err{HandoffError::io(w.error().text)};
  if (auto w = write_json_frame(s, pull_req_json(req)); !w) return Err{HandoffError::io(w.error().text)};
  auto reply = read_reply(s);
  if (!reply) return Err{HandoffError::io(reply.error().text)};
  // This reply only says whether the sender takes the request; how the transfer went comes in the
  // messages after it.
  if (!reply->ok) return Err{HandoffError::refused(reply->error.value_or(kPeerWouldNotSend))};
  // Progress messages merely keep the loop going. A stream that breaks before Done is an error, so
  // a half-finished transfer never passes for a complete one.
  for (;;) {
    auto msg = read_pull_msg(s);
    if (!msg) return Err{HandoffError::io(msg.error().text)};
    if (msg->kind == PullMsg::Kind::Error) return Err{HandoffError::sender_failed(msg->message)};
    if (msg->kind == PullMsg::Kind::Done) break;
  }
  // The entries come from the offer, so the files are held against what was announced then, and
  // only after Done, when the sender has finished its uploads.
  if (svc.verify) {
    for (std::size_t i = 0; i < req.dest.size() && i < entries.size(); ++i) {
      auto h = hash_entry(dir_fd, req.dest[i]);
      if (!h) return Err{HandoffError::io(h.error())};
      if (h->first != entries[i].size || !same_text_ignoring_case(h->second, entries[i].blake3)) {
        return Err{HandoffError::refused(req.dest[i] + ": received bytes do not match the announced BLAKE3, refused")};
      }
    }
  }
  s.close();
  return base::ok_result;
}

}  // namespace

// Tries numbered_name(name, n) for n = 0, 1, 2 and so on until one can be created as an empty
// file. If the candidates for 0 and 1 exist, the one for 2 is held. The returned device and inode
// let clean_up recognise the placeholder later.
base::Result<ReservedName, HandoffError> reserve_free_name(int dir_fd, std::string_view name,
                                                           std::set<std::string>& taken) {
  for (unsigned n = 0; n <= kMaxNumbered; ++n) {
    std::string candidate = base::numbered_name(name, n);
    if (taken.contains(candidate)) continue;
    struct stat st {};
    // As links are not followed, a dangling symbolic link also occupies its name. If the look
    // fails for whatever reason, the create below decides.
    if (::fstatat(dir_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // Creating the name exclusively both tests and holds it: a program that
    // creates the same name a moment later cannot have its file taken for ours.
    int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another program took the name between the look and the create, so the next number is
      // tried. Other errors, such as a missing write permission, end the search at once.
      if (errno == EEXIST) continue;
      return Err{HandoffError::io(sys_text(errno))};
    }
    struct stat mine {};
    ::fstat(fd, &mine);
    ::close(fd);
    taken.insert(candidate);
    return ReservedName{std::move(candidate), static_cast<std::uint64_t>(mine.st_dev),
                        static_cast<std::uint64_t>(mine.st_ino)};
  }
  return Err{HandoffError::refused(kNoFreeName)};
}

// Returns the names the files really got, which can differ from the offered ones. The offer is
// removed from svc.incoming only after success, so a failed paste does not use it up.
base::Result<PasteResult, HandoffError> paste_offer(const std::shared_ptr<HandoffService>& service,
                                                    const std::string& offer_id, const std::filesystem::path& folder) {
  HandoffService& svc = *service;
  std::vector<FileHandoffEntry> entries;
  std::uint64_t total = 0;
  bool found = false;
  {
    std::lock_guard lock(svc.incoming_mu);
    for (const auto& o : svc.incoming) {
      if (o.id == offer_id) {
        // Copied, because the lock is released before the slow transfer and the offer may be
        // trimmed from the queue meanwhile.
        entries = o.manifest.entries;
        total = o.manifest.total_bytes;
        found = true;
        break;
      }
    }
  }
  if (!found) return Err{HandoffError::refused(kOfferGone)};

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{HandoffError::io(ec.message())};
  auto root = files::open_root("paste", "Clipboard paste", folder, true);
  if (!root) return Err{HandoffError::io(root.error().text)};
  int raw_dir = ::open(root->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw_dir < 0) return Err{HandoffError::io(sys_text(errno))};
  files::UniqueFd dir(raw_dir);

  std::vector<ReservedName> reserved;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    auto r = check_handoff_name(e.name)
                 ? reserve_free_name(dir.get(), e.name, taken)
                 : base::Result<ReservedName, HandoffError>(Err{HandoffError::refused(unsafe_name_text(e.name))});
    if (!r) {
      clean_up(dir.get(), reserved, {});
      return Err{std::move(r).error()};
    }
    reserved.push_back(std::move(*r));
  }

  // 8 random bytes give the 16 hex digits and 32 bytes the 64 that serve_pull demands for the
  // paste id and the token.
  PullReq req{offer_id, base::random_hex(8), base::random_hex(32), {}};
  for (const auto& r : reserved) req.dest.push_back(r.name);

  files::FileServerConfig config;
  config.roots = {*root};
  // The sender gets the same token in the request, and serve_pull hands it to the file client that
  // uploads.
  config.token = req.token;
  config.perms = files::Perms{false, true, false};
  config.symlinks = files::SymlinkPolicy::Deny;
  auto server = files::probe_case_sensitivity(std::move(config));
  // An entry reads like "paste/a.txt", with the root that serve_pull uploads to in front. The set
  // has to be complete before the server enters svc.pastes, where other threads can find it. That
  // in turn comes before the pull request, because the uploads look up the paste id.
  for (const auto& r : reserved) server->placeholders.insert("paste/" + r.name);
  {
    std::lock_guard lock(svc.pastes_mu);
    svc.pastes[req.paste_id] = server;
  }
  base::Result<void, HandoffError> pulled = base::ok_result;
  {
    // The inner scope ends the registration before clean_up runs, so no new upload stream finds
    // the server while files are being removed.
    Unregister unregister{svc, req.paste_id};
    pulled = pull_and_check(svc, req, dir.get(), entries);
  }
  server.reset();
  if (!pulled) {
    // The entries are passed this time, as some files may already have arrived whole under their
    // final names.
    clean_up(dir.get(), reserved, entries);
    return Err{std::move(pulled).error()};
  }
  {
    std::lock_guard lock(svc.incoming_mu);
    std::erase_if(svc.incoming, [&](const OfferMsg& o) { return o.id == offer_id; });
  }
  return PasteResult{offer_id, req.dest, total};
}

}  // namespace tr::cliphandoff
