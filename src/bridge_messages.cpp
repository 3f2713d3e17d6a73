/*
 * Turns incoming messages into small structs, or gives the reason for refusing them. A command
 * body takes two passes over the same bytes: JsonChecker walks the whole text without building its
 * values, then the skip functions locate `cmd` and `args` by position. The second pass depends on
 * the first, because it indexes with few bounds checks and could run past the end of a text that
 * had not passed. A socket hello is simply parsed in full, and a channel report is read as fixed
 * bytes.
 */
#include "bridge_messages.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"

namespace tr::app {
namespace {
constexpr std::size_t kMaxLabelLength = 128;
}

// Bytes 02 00 00 00 10 00 00 00 read as channel 2 and 16 bytes. The size is tested first because
// both reads rely on it; the values are not judged here, so zeros pass.
std::optional<ChannelTook> parse_channel_took(std::span<const std::uint8_t> message) {
  if (message.size() != 8) return std::nullopt;
  return ChannelTook{base::get_u32le(message, 0), base::get_u32le(message, 4)};
}

bool valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  for (unsigned char c : label)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

namespace {

// Reads a JSON text as strictly as base::parse_json (UTF-8, numbers that
// fit a double, nesting, repeated keys) and builds nothing of it: a large
// body is checked without a copy of any of its values.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : t_(text) {}

  bool check() {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark, as the reader skips it
    blanks();
    if (!value()) return false;
    blanks();
    // The reader ends the text at a NUL byte, as it has always read bodies.
    return i_ == t_.size() || t_[i_] == '\0' || fail("text after the value");
  }
  const std::string& error() const { return error_; }
  std::size_t start() const { return t_.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

 private:
  // The first failure wins, so an outer level cannot replace an inner one's reason. The offset
  // counts from the start of the text, a byte-order mark included.
  bool fail(std::string_view why) {
    if (error_.empty()) error_ = std::string(why) + " at byte " + std::to_string(i_);
    return false;
  }
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Expects blanks already skipped and stops right behind the value. Recurses through object() and
  // array(), to a depth that open() bounds.
  bool value() {
    if (i_ >= t_.size()) return fail("unexpected end");
    switch (t_[i_]) {
      case '{': return object();
      case '[': return array();
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return true;
  }
  // Steps over the opening bracket and the blanks after it. Each successful end of object() or
  // array() takes the level off again, so depth_ counts the levels open now, not the containers
  // seen.
  bool open() {
    if (depth_ >= base::kJsonMaxDepth) return fail("nesting deeper than " + std::to_string(base::kJsonMaxDepth));
    ++depth_;
    ++i_;
    blanks();
    return true;
  }
  bool object() {
    if (!open()) return false;
    std::unordered_set<std::string> keys;
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string key;
      if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a key");
      if (!string(&key)) return false;
      if (!keys.insert(std::move(key)).second) return fail("duplicate key");
      blanks();
      if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':'");
      ++i_;
      blanks();
      if (!value()) return false;
      blanks();
      // After a comma the loop demands another key, so {"a":1,} fails with "expected a key".
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        blanks();
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') break;
      return fail("expected ',' or '}'");
    }
    ++i_;
    --depth_;
    return true;
  }
  bool array() {
    if (!open()) return false;
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!value()) return false;
      blanks();
      if (i_ < t_.size() && t_[i_] == ',') {
        ++i_;
        blanks();
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') break;
      return fail("expected ',' or ']'");
    }
    ++i_;
    --depth_;
    return true;
  }
  // Four hex digits at `at`.
  std::optional<unsigned> hex4(std::size_t at) const {
    if (at + 4 > t_.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = t_[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }
  // Surrogate pairs must be joined before this. U+00E9 takes the two-byte form: 0xC0 | 3 is C3 and
  // 0x80 | 0x29 is A9.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // The length of the UTF-8 character at `at` (0: not one).
  std::size_t utf8_char(std::size_t at) const {
    // Past the end reads as 0, which is no continuation byte, so a character cut off by the end of
    // the text is refused without a length check of its own.
    const auto b = [&](std::size_t k) { return at + k < t_.size() ? static_cast<unsigned char>(t_[at + k]) : 0u; };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
    const unsigned c = b(0);
    // C0 and C1 are left out because they could only begin overlong forms. The narrower
    // second-byte ranges below refuse those for E0 and F0, keep surrogates out of ED and stop F4
    // at U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }
  // The string at its opening quote; its characters into `out` when given.
  bool string(std::string* out) {
    for (++i_; i_ < t_.size();) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c >= 0x80) {
        const std::size_t n = utf8_char(i_);
        if (n == 0) return fail("invalid UTF-8");
        if (out) out->append(t_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= t_.size()) break;
      const char e = t_[i_ + 1];
      // The two strings run in step: `n`, at position 5 of the first, is written as the line feed
      // at position 5 of the second.
      static constexpr std::string_view kEscapes = "\"\\/bfnrt";
      static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
      if (const auto at = kEscapes.find(e); at != std::string_view::npos) {
        if (out) *out += kMeant[at];
        i_ += 2;
        continue;
      }
      if (e != 'u') return fail("invalid escape");
      auto cp = hex4(i_ + 2);
      if (!cp) return fail("invalid \\u escape");
      i_ += 6;
      if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail("lone low surrogate");
      if (*cp >= 0xD800 && *cp <= 0xDBFF) {
        const auto low = t_.substr(i_, 2) == "\\u" ? hex4(i_ + 2) : std::nullopt;
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("high surrogate without its low one");
        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        i_ += 6;
      }
      if (out) put_utf8(*out, *cp);
    }
    return fail("unterminated string");
  }
  bool number() {
    const std::size_t begin = i_;
    const auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    // A leading zero stands alone: of `01` only the 0 is taken, and the caller then refuses the 1.
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return fail("invalid value");
    }
    bool integer = true;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      integer = false;
      if (digits() == 0) return fail("invalid number");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    // An integer of 19 digits or fewer fits; anything else must read as a
    // finite double.
    if (integer && i_ - begin <= 19) return true;
    // The C locale keeps the point as the decimal sign whatever locale the process uses; it is
    // made once and kept.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string text(t_.substr(begin, i_ - begin));
    // `1e400` reads as infinity and is refused; `1e-400` underflows to a finite value and passes.
    if (!std::isfinite(strtod_l(text.c_str(), nullptr, c_locale))) return fail("number overflow");
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::string error_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// Past the string that opens at `i` (its quote).
std::size_t skip_string(std::string_view t, std::size_t i) {
  // A backslash takes the next character with it, so an escaped quote does not end the string.
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  return i + 1;
}

// Past the value that begins at `i`, in a text known to be JSON.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_blank(t[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  // The first round meets the opening bracket, which raises `depth` to 1 before it is tested.
  // Strings are jumped whole, so brackets inside them are not counted.
  do {
    if (t[i] == '"') {
      i = skip_string(t, i);
      continue;
    }
    if (t[i] == '{' || t[i] == '[') ++depth;
    if (t[i] == '}' || t[i] == ']') --depth;
    ++i;
  } while (depth > 0);
  return i;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;
};

}  // namespace

base::Result<InvokeBody, std::string> parse_invoke_body(std::string text) {
  JsonChecker checker(text);
  if (!checker.check()) return base::Err{"body is not JSON: " + checker.error()};
  const std::string_view t(text);
  std::size_t i = skip_blanks(t, checker.start());
  if (t[i] != '{') return base::Err{std::string("body must be a JSON object")};
  // The object's own members: each key once (checked above).
  Span cmd, args;
  // Each round starts at a key's quote and ends at the comma or closing brace behind its value;
  // the loop's own condition covers the empty object.
  for (i = skip_blanks(t, i + 1); t[i] != '}'; i = skip_blanks(t, i + 1)) {
    const std::size_t key_end = skip_string(t, i);
    // Decoded before comparing, so a key written with escapes is still recognised.
    const auto key = base::parse_json(t.substr(i, key_end - i));
    const std::size_t value = skip_blanks(t, skip_blanks(t, key_end) + 1);
    const std::size_t value_end = skip_value(t, value);
    if (key && *key == "cmd") cmd = {value, value_end, true};
    if (key && *key == "args") args = {value, value_end, true};
    i = skip_blanks(t, value_end);
    if (t[i] == '}') break;
  }
  base::Json name;
  // Dereferenced without a test because the checker has already accepted these bytes. A `cmd` that
  // is not a string is never parsed and ends in the error below.
  if (cmd.found && t[cmd.begin] == '"') name = *base::parse_json(t.substr(cmd.begin, cmd.end - cmd.begin));
  if (!name.is_string() || name.get_ref<const std::string&>().empty())
    return base::Err{std::string("body needs a command name in \"cmd\"")};
  InvokeBody body{name.get<std::string>(), "{}"};
  if (!args.found || t.substr(args.begin, args.end - args.begin) == "null") return body;
  if (t[args.begin] != '{') return base::Err{std::string("\"args\" must be a JSON object")};
  // The arguments are the body's own bytes, cut down in place.
  text.erase(args.end);
  text.erase(0, args.begin);
  // Small arguments cut from a large body would otherwise hold on to the whole body's memory: 100
  // bytes left may keep a capacity of up to 4296.
  if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
  body.args_json = std::move(text);
  return body;
}

// Members other than the two are ignored. Only the window text is checked further; the key is
// returned as sent.
base::Result<SocketHello, std::string> parse_socket_hello(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return base::Err{std::string("not a JSON object")};
  auto k = parsed->find("key");
  auto w = parsed->find("window");
  if (k == parsed->end() || !k->is_string() || w == parsed->end() || !w->is_string())
    return base::Err{std::string("needs \"key\" and \"window\" texts")};
  SocketHello hello{k->get<std::string>(), w->get<std::string>()};
  if (!valid_window_label(hello.window)) return base::Err{std::string("invalid window label")};
  return hello;
}

}  // namespace tr::app
