#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr::base {

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper- and lower-case digits; nullopt on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// Decodes exactly out.size() bytes; false on any mismatch (out is then unspecified).
bool from_hex_exact(std::string_view text, std::span<std::uint8_t> out);

}  // namespace tr::base
