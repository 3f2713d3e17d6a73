#pragma once
// Pasting an offer that came from the other computer: free names in the
// destination folder (each reserved at once by creating it exclusively), a
// private write-only file server for this paste, a pull request, the
// other computer's uploads, then a check of every file against the manifest.
// A failed paste removes what it created and nothing else.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/cliphandoff/handoff_error.hpp"
#include "tr/cliphandoff/service.hpp"

namespace tr::cliphandoff {

struct PasteResult {
  std::string offer_id;
  std::vector<std::string> files;  // final names in the folder, manifest order
  std::uint64_t bytes = 0;         // the manifest's total
};

// A name reserved in a folder: the empty file this paste created for it.
struct ReservedName {
  std::string name;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Picks the first free form of `name` (itself, then numbered 1 to 9999) that
// is not in `taken` and can be created exclusively in the folder `dir_fd`;
// adds it to `taken`. Fails with "no free name in the paste directory" or the
// system error of a creation that failed for another reason than an
// existing entry.
base::Result<ReservedName, HandoffError> reserve_free_name(int dir_fd, std::string_view name,
                                                           std::set<std::string>& taken);

base::Result<PasteResult, HandoffError> paste_offer(const std::shared_ptr<HandoffService>& service,
                                                    const std::string& offer_id, const std::filesystem::path& folder);

}  // namespace tr::cliphandoff
