#include "downloads.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tr/base/json.hpp"
#include "tr/base/text.hpp"
#include "tr/base/unique_fd.hpp"
#include "tr/base/utf8.hpp"

namespace tr::app {

namespace {

namespace fs = std::filesystem;

// File systems take 255 bytes a name; this leaves room for " (999)" and
// a browser's partial-file ending.
constexpr std::size_t kMaxNameBytes = 200;
// A longer ending is no extension worth keeping when a name is cut.
constexpr std::size_t kMaxExtensionBytes = 16;
// Copies of one name before giving up on the folder.
constexpr unsigned kMaxNumbered = 9999;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }

// `text` cut to at most `bytes` bytes on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The position of the extension's dot, or npos (a name that is all
// extension has none).
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

bool own_blob_url(std::string_view uri, std::string_view origin) {
  constexpr std::string_view kBlob = "blob:";
  if (!uri.starts_with(kBlob)) return false;
  uri.remove_prefix(kBlob.size());
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

std::string safe_download_name(std::string_view suggested) {
  // Hidden files and white space at either end are never what a person meant.
  const std::string text = base::utf8_lossy(suggested);
  std::u32string chars = base::utf8_code_points(base::trim_unicode_space(text));
  for (char32_t& c : chars)
    if (c == U'/' || c == U'\\' || is_control(c)) c = U'_';
  const std::string name = base::utf8_from_code_points(chars);
  std::string_view kept = name;
  while (!kept.empty() && (kept.front() == '.' || kept.front() == ' ')) kept.remove_prefix(1);
  kept = base::trim_unicode_space(kept);
  if (kept.empty()) return "download";
  if (kept.size() <= kMaxNameBytes) return std::string(kept);
  const std::size_t dot = extension_dot(kept);
  if (dot != std::string_view::npos && kept.size() - dot <= kMaxExtensionBytes) {
    const std::string_view ext = kept.substr(dot);
    return cut_utf8(kept.substr(0, dot), kMaxNameBytes - ext.size()) + std::string(ext);
  }
  return cut_utf8(kept, kMaxNameBytes);
}

std::string numbered_download_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = extension_dot(name);
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

fs::path download_folder() {
  g_reload_user_special_dirs_cache();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && dir[0] == '/') return fs::path(dir);
  return fs::path(g_get_home_dir()) / "Downloads";
}

base::Result<fs::path, std::string> reserve_download_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::Err{"cannot create the download folder " + folder.string() + ": " + ec.message()};
  for (unsigned n = 0; n <= kMaxNumbered; ++n) {
    const fs::path candidate = folder / numbered_download_name(name, n);
    base::UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) return candidate;
    if (errno != EEXIST) return base::Err{"cannot create " + candidate.string() + ": " + std::strerror(errno)};
  }
  return base::Err{"too many files named " + std::string(name) + " in " + folder.string()};
}

std::string download_event_payload(std::string_view window, std::string_view file, const fs::path& path,
                                   std::string_view error) {
  base::Json payload = base::Json::object();
  payload["window"] = std::string(window);
  payload["file"] = base::utf8_lossy(file);
  payload["path"] = error.empty() ? base::Json(base::utf8_lossy(path.string())) : base::Json(nullptr);
  payload["error"] = error.empty() ? base::Json(nullptr) : base::Json(base::utf8_lossy(error));
  return base::dump_json(payload);
}

}  // namespace tr::app
