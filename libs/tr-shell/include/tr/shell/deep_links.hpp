#pragma once
// Links of the program's URL schemes ("tovak", "pairing"): those that started
// the program and those that arrive later (a second launch hands its links to
// the running one). Accepted links wait in `DeepLinkQueue` for the front end
// (`deep_link_take`), are announced live as "pairing://open" and bring the
// main window forward. The back end looks at nothing but the scheme and the
// length; the front end decides what a link means.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/host_state.hpp"
#include "tr/shell/tray.hpp"

namespace tr::shell {

inline constexpr std::size_t kMaxDeepLinkBytes = 4096;
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kPairingOpenEvent = "pairing://open";

// The URL standard's serialisation of `input` parsed as an absolute URL
// (scheme lower-cased, tabs and line breaks removed, outer blanks and
// controls trimmed, characters outside each part's set percent-encoded,
// dot segments resolved); nullopt when it is not an absolute URL. Covers the
// schemes without special rules (all but http(s), ws(s), ftp and file, which
// this program never registers); a special scheme is refused.
std::optional<std::string> parse_absolute_url(std::string_view input);

// Any absolute URL: the schemes above as `parse_absolute_url` reads them;
// http(s), ws(s) and ftp with a host (and a valid port), file with or without
// one. The serialisation of the latter lower-cases the authority and keeps the
// rest; the error is the parser's reason ("relative URL without a base",
// "empty host", "invalid domain character", "invalid port number",
// "invalid URL").
base::Result<std::string, std::string> parse_any_absolute_url(std::string_view input);

// The scheme is exactly "tovak" or "pairing" and the text at most 4096 bytes.
bool deep_link_accepted(std::string_view url_text);

// `handle_deep_links`: for each accepted URL, in order, queue it (the oldest
// goes beyond 8), emit "pairing://open" and bring the main window forward.
// `urls` are serialised URLs; the rest are skipped silently.
void handle_deep_links(ipc::DeepLinkQueue& queue, ipc::EventSink* events, ShellWindows* windows,
                       std::span<const std::string> urls);

// The payload of "deep-link://new-url": a JSON array of strings, each an
// absolute URL of any scheme; the serialised URLs in order (links of other
// schemes included: the handler skips them one by one), or nullopt when any
// part is wrong (the whole event is then ignored).
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload);

// `on_deep_link_event`.
void on_deep_link_event(ipc::DeepLinkQueue& queue, ipc::EventSink* events, ShellWindows* windows,
                        std::string_view payload);

// The links among a launch's arguments (what the desktop entry's "%u" hands
// over): every argument that parses as an absolute URL of a scheme in
// `schemes` (any case), serialised.
std::vector<std::string> links_in_arguments(std::span<const std::string> args,
                                            std::span<const std::string_view> schemes);

// The payload of "deep-link://new-url" for these URLs.
std::string deep_link_payload(std::span<const std::string> urls);

}  // namespace tr::shell
