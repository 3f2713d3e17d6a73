#pragma once
// Files a page offers to save (a link with a `download` attribute on a blob
// of the bridge's own origin) land in the person's download folder, as a
// browser would put them: under the page's suggested name made safe, never
// over a file that is already there. The page hears where each one went, or
// why it did not, through the "shell://download" event.

#include <filesystem>
#include <string>
#include <string_view>

#include "tr/base/result.hpp"

namespace tr::app {

inline constexpr std::string_view kDownloadEvent = "shell://download";

// True for "blob:<origin>/…": an object URL the bridge's own pages made.
bool own_blob_url(std::string_view uri, std::string_view origin);

// The suggested name as one safe file name: path separators and control
// characters become "_", leading dots and spaces go, surrounding white space
// goes, and a long name is cut (keeping a short extension) so that a
// " (n)" still fits a file-system name; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// "name.ext" for 0, "name (n).ext" for n > 0.
std::string numbered_download_name(std::string_view name, unsigned n);

// The download folder: the desktop's XDG download folder (read afresh, so a
// folder changed during the run is followed), else ~/Downloads.
std::filesystem::path download_folder();

// Creates `folder` when missing and an empty file in it named `name`, or the
// first "name (n).ext" that does not exist yet; the file is created
// exclusively, so two downloads never get the same one. Its path.
base::Result<std::filesystem::path, std::string> reserve_download_file(const std::filesystem::path& folder,
                                                                       std::string_view name);

// The event's payload: {"window","file","path","error"}, `path` null when it
// failed and `error` null when it was saved.
std::string download_event_payload(std::string_view window, std::string_view file, const std::filesystem::path& path,
                                   std::string_view error);

}  // namespace tr::app
