#include "tr/ipc/hosting_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "tr/base/file.hpp"
#include "tr/base/json.hpp"

namespace tr::ipc {
namespace {

constexpr std::size_t kMaxHolderBytes = 4096;
// A folder moved away this many times in a row while it was being locked is
// not chased further.
constexpr int kMaxLockTries = 8;
constexpr std::string_view kOneAtATime = " Only one program hosts it at a time: switch hosting off there first.";

std::string system_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

base::UniqueFd open_folder(const std::filesystem::path& folder) {
  return base::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The holder's file in the locked folder: a regular file only (a pipe put
// there would hold a reader forever).
base::UniqueFd open_words(int folder, int flags) {
  base::UniqueFd fd(
      ::openat(folder, std::string(kHostingLockName).c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// What the holder's file says of it: a process id and one of the program's
// own names, each only when it is one.
HostingHolder read_holder(int folder) {
  HostingHolder holder;
  const base::UniqueFd fd = open_words(folder, O_RDONLY);
  if (!fd.valid()) return holder;
  std::string text(kMaxHolderBytes, '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return holder;
  // A positive JSON integer reads as unsigned; a negative one is no process.
  if (auto pid = parsed->find("pid"); pid != parsed->end() && pid->is_number_unsigned()) {
    const auto value = pid->get<std::uint64_t>();
    if (value > 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
      holder.pid = static_cast<long>(value);
  }
  if (auto by = parsed->find("by"); by != parsed->end() && by->is_string()) {
    const auto& name = by->get_ref<const std::string&>();
    if (name == kHostedByWindow || name == kHostedByAgent) holder.by = name;
  }
  return holder;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string HostingHolder::text() const {
  std::string out = "This computer is already hosted by " + (by.empty() ? std::string("another program") : by);
  if (pid > 0) out += " (process " + std::to_string(pid) + ")";
  return out + ".";
}

base::Result<HostingClaim, ClaimError> HostingClaim::take(const std::filesystem::path& folder, std::string_view by) {
  auto system = [](std::string text) { return base::Err{ClaimError{ClaimError::Kind::System, std::move(text)}}; };
  for (int attempt = 0; attempt < kMaxLockTries; ++attempt) {
    if (auto made = base::create_private_directories(folder); !made) return system(made.error().text);
    base::UniqueFd locked = open_folder(folder);
    if (!locked.valid()) return system(system_error("cannot open " + folder.string(), errno));
    if (::flock(locked.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EWOULDBLOCK) return system(system_error("cannot lock " + folder.string(), err));
      return base::Err{ClaimError{ClaimError::Kind::Held, read_holder(locked.get()).text() + std::string(kOneAtATime)}};
    }
    // The folder at the path is the one every other process locks.
    struct stat held {};
    struct stat named {};
    if (::fstat(locked.get(), &held) != 0 || ::stat(folder.c_str(), &named) != 0 || !same_file(held, named)) continue;

    base::Json holder = base::Json::object();
    holder["pid"] = static_cast<long>(::getpid());
    holder["by"] = std::string(by);
    const std::string text = base::dump_json(holder);
    // Only a word for the other process: the lock is the claim, written or not.
    base::UniqueFd words = open_words(locked.get(), O_RDWR | O_CREAT);
    if (words.valid() && ::ftruncate(words.get(), 0) == 0) (void)!::pwrite(words.get(), text.data(), text.size(), 0);
    return HostingClaim(std::move(locked), std::move(words));
  }
  return system("cannot lock " + folder.string() + ": it was moved while it was being locked");
}

HostingClaim::~HostingClaim() {
  // Emptied before the lock goes, so that no one reads a holder that has gone.
  if (words_.valid()) (void)!::ftruncate(words_.get(), 0);
}

std::optional<HostingHolder> hosting_holder(const std::filesystem::path& folder) {
  const base::UniqueFd fd = open_folder(folder);
  // Free (the shared lock was had, and goes with the descriptor), or ours.
  if (!fd.valid() || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  auto holder = read_holder(fd.get());
  if (holder.pid == static_cast<long>(::getpid())) return std::nullopt;
  return holder;
}

}  // namespace tr::ipc
