#include "tr/ipc/hosting_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tr/base/file.hpp"
#include "tr/base/json.hpp"

namespace tr::ipc {
namespace {

constexpr std::size_t kMaxHolderBytes = 4096;
constexpr std::string_view kOneAtATime = " Only one program hosts it at a time: switch hosting off there first.";

std::string system_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// What the file at `fd` says of its holder; empty fields where it says nothing usable.
HostingHolder read_holder(int fd) {
  std::string text(kMaxHolderBytes, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  HostingHolder holder;
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return holder;
  if (auto pid = parsed->find("pid"); pid != parsed->end() && pid->is_number_integer()) holder.pid = pid->get<long>();
  if (auto by = parsed->find("by"); by != parsed->end() && by->is_string()) holder.by = by->get<std::string>();
  return holder;
}

}  // namespace

std::string HostingHolder::text() const {
  std::string out = "This computer is already hosted by " + (by.empty() ? std::string("another program") : by);
  if (pid > 0) out += " (process " + std::to_string(pid) + ")";
  return out + ".";
}

base::Result<HostingClaim, std::string> HostingClaim::take(const std::filesystem::path& folder, std::string_view by) {
  if (auto made = base::create_private_directories(folder); !made) return base::Err{made.error().text};
  const auto path = folder / kHostingLockName;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Err{system_error("cannot open " + path.string(), errno)};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return base::Err{err == EWOULDBLOCK ? read_holder(fd.get()).text() + std::string(kOneAtATime)
                                        : system_error("cannot lock " + path.string(), err)};
  }
  base::Json holder = base::Json::object();
  holder["pid"] = static_cast<long>(::getpid());
  holder["by"] = std::string(by);
  const std::string text = base::dump_json(holder);
  // Only a word for the other process: the lock is the claim, written or not.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), text.data(), text.size(), 0);
  return HostingClaim(std::move(fd));
}

HostingClaim::~HostingClaim() {
  // Emptied before the lock goes, so that no one reads a holder that has gone.
  if (fd_.valid()) (void)!::ftruncate(fd_.get(), 0);
}

std::optional<HostingHolder> hosting_holder(const std::filesystem::path& folder) {
  const base::UniqueFd fd(::open((folder / kHostingLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Free (the shared lock was had, and goes with the descriptor), or ours.
  if (!fd.valid() || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  auto holder = read_holder(fd.get());
  if (holder.pid == static_cast<long>(::getpid())) return std::nullopt;
  return holder;
}

}  // namespace tr::ipc
