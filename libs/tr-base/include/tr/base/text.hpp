#pragma once
// Small text helpers shared by the display texts.

#include <string>
#include <string_view>

namespace tr::base {

// Replaces the first "{}" of `pattern` with `value` and returns the result;
// chain calls for several placeholders.
std::string fill(std::string_view pattern, std::string_view value);

std::string trim(std::string_view s);

// Text from a peer (device names, agent names, ids) made safe to print on a
// terminal, in a log line or a tray tool tip: control characters (C0, DEL, C1),
// line and paragraph separators and the bidirectional controls that could
// reorder what follows become "\u{hex}", a backslash becomes "\\", and invalid
// UTF-8 becomes U+FFFD. Everything else is kept.
std::string escape_display_text(std::string_view text);

}  // namespace tr::base
