#pragma once
// Texts from the user interface (device and session names) made safe as parts
// of file names, and the shared writers of marker lists.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/record/store.hpp"

namespace tr::record {

// Letters, digits, space, "-", "_", "(", ")" and "." stay, the rest becomes
// "_"; trimmed, then cut to 60 characters. May be empty.
std::string sanitize_report_name(std::string_view text);
// The first 60 characters: letters, digits, space, "-" and "_" stay, the rest
// becomes "_"; then trimmed; "Session" when nothing is left.
std::string sanitize_export_name(std::string_view text);
// The first n characters (Unicode scalar values).
std::string take_chars(std::string_view text, std::size_t n);

// Adds "markers": [...] to an object being written.
void write_marker_list(tr::base::Json& object, const std::vector<Marker>& markers);
// {"atMs":N,"kind":"…","label":"…","detail":…}, "detail" only when present.
std::string write_marker_json(const Marker& marker);

std::filesystem::path join_name(const std::filesystem::path& folder, std::string_view name);
// Invalid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tr::record
