#pragma once
// Inline scripts of an HTML page, for the content-security policy's hash
// sources: the text between the opening and the closing tag of every script
// element that has content and no src attribute, exactly as written.

#include <string>
#include <string_view>
#include <vector>

namespace tr::app {

std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + base64(SHA-256(text)) + "'".
std::string sha256_hash_source(std::string_view text);

}  // namespace tr::app
