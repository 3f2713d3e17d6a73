#pragma once
// One process hosts this computer at a time. The person's program and the
// host service agent are the same program with one device key, one data
// folder and one access log: two hosting loops would each announce their own
// addresses under the one device id, and the one that stops would take back
// the addresses the other still answers on.
//
// Hosting is claimed by an exclusive lock on "hosting.lock" in the data
// folder, held while the loop runs; the system lets it go with the process
// however that ends. The file names its holder ({"pid": N, "by": "…"}), so
// that the second to switch on can say who hosts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"
#include "tr/base/unique_fd.hpp"

namespace tr::ipc {

inline constexpr std::string_view kHostingLockName = "hosting.lock";

// How the person's program and the agent name themselves to each other.
inline constexpr std::string_view kHostedByWindow = "Tovak Remote";
inline constexpr std::string_view kHostedByAgent = "the host service";

// The other process that hosts this computer now.
struct HostingHolder {
  long pid = 0;    // 0: not told
  std::string by;  // empty: not told
  // "This computer is already hosted by the host service (process 4242)."
  std::string text() const;
};

class HostingClaim {
 public:
  // Takes the claim in `folder` for `by`. Errors: the holder's text followed
  // by " Only one program hosts it at a time: switch hosting off there
  // first.", or the system's error when the file cannot be used.
  static base::Result<HostingClaim, std::string> take(const std::filesystem::path& folder, std::string_view by);

  HostingClaim(HostingClaim&&) noexcept = default;
  HostingClaim& operator=(HostingClaim&&) = delete;
  ~HostingClaim();

 private:
  explicit HostingClaim(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Who holds the claim in `folder`, when another process does. A process
// asking about its own claim finds nothing (its own lock does not stop it
// from looking).
std::optional<HostingHolder> hosting_holder(const std::filesystem::path& folder);

}  // namespace tr::ipc
