#pragma once
// One process hosts this computer at a time. The person's program and the
// host service agent are the same program with one device key, one data
// folder and one access log: two hosting loops would each announce their own
// addresses under the one device id, and the one that stops would take back
// the addresses the other still answers on.
//
// Hosting is claimed by an exclusive lock on the data folder itself, held
// while the loop runs; the system lets it go with the process however that
// ends. The lock is on the folder and not on a file in it, so that removing a
// file frees nothing; after locking, the folder's path must still name the
// locked folder (one moved away meanwhile is let go and the one at the path
// is locked instead).
//
// The hosting switch takes two such claims: the folder of the access log,
// and a folder of the device's own (named by its key) in the user's state
// folder, which no rename of the program's folders moves and every session
// of the user shares; either one held by another process refuses hosting.
//
// "hosting.lock" in the folder names the holder ({"pid": N, "by": "…"}), so
// that the second to switch on can say who hosts. Any process of the user can
// write it, so only a process id and one of this program's own names are
// taken from it, never other words.

#include <cstdint>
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
  std::string by;  // empty: not told, or not one of the program's names
  // "This computer is already hosted by the host service (process 4242)."
  std::string text() const;
};

struct ClaimError {
  enum class Kind : std::uint8_t {
    Held,    // another process hosts: the holder's text followed by " Only one
             // program hosts it at a time: switch hosting off there first."
    System,  // the folder cannot be used: the system's error
  };
  Kind kind = Kind::System;
  std::string text;
};

class HostingClaim {
 public:
  // Takes the claim in `folder` for `by`.
  static base::Result<HostingClaim, ClaimError> take(const std::filesystem::path& folder, std::string_view by);

  HostingClaim(HostingClaim&&) noexcept = default;
  HostingClaim& operator=(HostingClaim&&) = delete;
  ~HostingClaim();

 private:
  HostingClaim(base::UniqueFd folder, base::UniqueFd words) : folder_(std::move(folder)), words_(std::move(words)) {}
  base::UniqueFd folder_;  // holds the lock
  base::UniqueFd words_;   // hosting.lock as this process wrote it; may be closed
};

// Who holds the claim in `folder`, when another process does. A process
// asking about its own claim finds nothing (its own lock does not stop it
// from looking).
std::optional<HostingHolder> hosting_holder(const std::filesystem::path& folder);

}  // namespace tr::ipc
