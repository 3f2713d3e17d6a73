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
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Err{system_error("cannot open " + path.string(), errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string refusal = err == EWOULDBLOCK ? read_holder(fd).text() + std::string(kOneAtATime)
                                             : system_error("cannot lock " + path.string(), err);
    ::close(fd);
    return base::Err{std::move(refusal)};
  }
  base::Json holder = base::Json::object();
  holder["pid"] = static_cast<long>(::getpid());
  holder["by"] = std::string(by);
  const std::string text = base::dump_json(holder);
  // Only a word for the other process: the lock is the claim, written or not.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return HostingClaim(fd);
}

HostingClaim& HostingClaim::operator=(HostingClaim&& other) noexcept {
  if (this != &other) {
    this->~HostingClaim();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HostingClaim::~HostingClaim() {
  if (fd_ < 0) return;
  // Emptied first, so that no one reads a holder that has gone.
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);
  fd_ = -1;
}

std::optional<HostingHolder> hosting_holder(const std::filesystem::path& folder) {
  const int fd = ::open((folder / kHostingLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<HostingHolder> holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    holder = read_holder(fd);
    if (holder->pid == static_cast<long>(::getpid())) holder.reset();
  }
  ::close(fd);
  return holder;
}

}  // namespace tr::ipc
