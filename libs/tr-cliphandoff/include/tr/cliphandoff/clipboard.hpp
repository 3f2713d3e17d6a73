#pragma once
// The system clipboard as the file hand-off sees it: the local files that
// were copied, and a way to put received files on it. On Linux this is the
// X11 CLIPBOARD selection ("text/uri-list", with the GNOME file-manager form
// "x-special/gnome-copied-files" as fallback); tests use FakeClipboard.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/cliphandoff/manifest.hpp"

namespace tr::cliphandoff {

// What the backend reports when there is no clipboard to talk to.
inline constexpr const char* kNoClipboard =
    "The selected clipboard is not supported with the current system configuration.";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The local paths of the copied files in clipboard order; empty when the
  // clipboard holds no file.
  virtual base::Result<std::vector<std::string>, ClipboardError> read_file_paths() = 0;
  // Puts these local files on the clipboard as a file list.
  virtual base::Result<void, ClipboardError> write_file_paths(const std::vector<std::string>& paths) = 0;
};

// The X11 CLIPBOARD selection of $DISPLAY. Every access runs on a worker and
// gives up after `timeout` ("clipboard backend: ..."); the files written stay
// offered by a background owner until another program takes the clipboard.
std::shared_ptr<Clipboard> make_x11_clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(5));

class FakeClipboard final : public Clipboard {
 public:
  base::Result<std::vector<std::string>, ClipboardError> read_file_paths() override {
    std::lock_guard lock(mu);
    if (fail) return base::Err{*fail};
    return paths;
  }
  base::Result<void, ClipboardError> write_file_paths(const std::vector<std::string>& p) override {
    std::lock_guard lock(mu);
    if (fail) return base::Err{*fail};
    paths = p;
    return base::ok_result;
  }
  std::mutex mu;
  std::vector<std::string> paths;
  std::optional<ClipboardError> fail;
};

// "file://" URIs of a text/uri-list (or the gnome-copied-files form, whose
// first line is the "copy"/"cut" verb) as local paths: comments and non-file
// URIs are skipped, %XX escapes decoded, a host other than "localhost" refused.
std::vector<std::string> parse_uri_list(std::string_view text);
// A text/uri-list of file URIs, each line ending in CR LF.
std::string format_uri_list(const std::vector<std::string>& paths);

}  // namespace tr::cliphandoff
