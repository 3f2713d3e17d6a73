#pragma once
// Small text helpers shared by the display texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tr::base {

// Replaces the first "{}" of `pattern` with `value` and returns the result;
// chain calls for several placeholders.
std::string fill(std::string_view pattern, std::string_view value);

std::string trim(std::string_view s);

// Between a failure's words, which a person reads, and the technical text
// after them (what a library, a service or a peer said); the page shows
// what follows it only when a person asks for the details.
inline constexpr std::string_view kDetailsMark = " Details: ";
// `words`, kDetailsMark, `details`.
std::string with_details(std::string_view words, std::string_view details);

// Removes Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_unicode_space(std::string_view s);
// The same at the end only.
std::string_view trim_unicode_space_end(std::string_view s);

// Text from a peer (device names, agent names, ids) made safe to print on a
// terminal, in a log line or a tray tool tip: control characters (C0, DEL, C1),
// line and paragraph separators and the bidirectional controls that could
// reorder what follows become "\u{hex}", a backslash becomes "\\", and invalid
// UTF-8 becomes U+FFFD. Everything else is kept.
std::string escape_display_text(std::string_view text);

// The bidirectional controls (ALM, LRM, RLM, LRE..RLO, LRI..PDI): in text
// from elsewhere they could reorder what a person reads.
bool is_bidi_control(std::uint32_t c);
// Text laid out as written (a document's lines, with their own line feeds
// and backslashes) whose bidirectional controls are shown as
// escape_display_text shows them ("\u{202e}") instead of obeyed. Invalid
// UTF-8 becomes U+FFFD.
std::string escape_bidi_controls(std::string_view text);
// Every byte but letters, digits and "-._~" as %XX (what a URL's query or
// fragment needs for URLSearchParams to give the text back).
std::string percent_encode(std::string_view text);

// Ids that go into file names, URLs and event names: ASCII letters, digits,
// '-' and '_' only.
inline bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// 1 to `max_len` token characters.
bool is_token_text(std::string_view text, std::size_t max_len);

}  // namespace tr::base
