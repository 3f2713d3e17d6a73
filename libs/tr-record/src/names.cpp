/*
 * Cleans free text into short names, cuts text to a number of characters, and turns markers and
 * paths into JSON or text. The name functions decode UTF-8 into a vector of code points, edit that
 * vector and encode it again, so limits count code points rather than bytes and a cut cannot split
 * a multi-byte sequence. The helpers at the end are thin wrappers, and no state is shared.
 */
#include "tr/record/names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tr/base/utf8.hpp"

namespace tr::record {
namespace {

constexpr std::size_t kNameChars = 60;

// Decodes valid UTF-8 (callers repair it first) into scalar values.
std::vector<UChar32> decode(std::string_view text) {
  // The repair happens here, so raw bytes may be passed in. The copy has to stay alive through the
  // loop because s points into it.
  std::string valid = tr::base::utf8_lossy(text);
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(valid.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string encode(const std::vector<UChar32>& chars) {
  std::string out;
  for (UChar32 c : chars) {
    std::uint8_t buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, c, error);
    if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

// Numbers that are not plain digits count as well: ½ passes through U_OTHER_NUMBER.
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

void trim(std::vector<UChar32>& chars) {
  std::size_t b = 0, e = chars.size();
  while (b < e && is_space(chars[b])) ++b;
  while (e > b && is_space(chars[e - 1])) --e;
  chars = std::vector<UChar32>(chars.begin() + static_cast<std::ptrdiff_t>(b),
                               chars.begin() + static_cast<std::ptrdiff_t>(e));
}

}  // namespace

// Trimming runs after the replacement, so a tab has already become an underscore and only plain
// spaces are removed. Blank input gives an empty string.
std::string sanitize_report_name(std::string_view text) {
  std::vector<UChar32> chars = decode(text);
  for (UChar32& c : chars)
    if (!(is_alphanumeric(c) || c == ' ' || c == '-' || c == '_' || c == '(' || c == ')' || c == '.')) c = '_';
  trim(chars);
  if (chars.size() > kNameChars) chars.resize(kNameChars);
  return encode(chars);
}

std::string sanitize_export_name(std::string_view text) {
  std::vector<UChar32> chars = decode(text);
  // Cutting before trimming means a space that the cut leaves at the end is removed too.
  if (chars.size() > kNameChars) chars.resize(kNameChars);
  for (UChar32& c : chars)
    if (!(is_alphanumeric(c) || c == ' ' || c == '-' || c == '_')) c = '_';
  trim(chars);
  if (chars.empty()) return "Session";
  return encode(chars);
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::vector<UChar32> chars = decode(text);
  if (chars.size() > n) chars.resize(n);
  return encode(chars);
}

void write_marker_list(tr::base::Json& object, const std::vector<Marker>& markers) {
  tr::base::Json list = tr::base::Json::array();
  for (const auto& m : markers) list.push_back(marker_to_json(m));
  object["markers"] = std::move(list);
}

std::string write_marker_json(const Marker& marker) { return tr::base::dump_json(marker_to_json(marker)); }

std::filesystem::path join_name(const std::filesystem::path& folder, std::string_view name) { return folder / name; }

std::string path_text(const std::filesystem::path& path) { return tr::base::utf8_lossy(path.native()); }

}  // namespace tr::record
