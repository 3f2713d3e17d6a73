#pragma once
// Enums whose values are written as names: the names sit in an array in the
// order of the enum's values (0, 1, 2, …).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tr::base {

template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s) return static_cast<E>(i);
  return std::nullopt;
}

// The empty text for a value outside the array.
template <class E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

}  // namespace tr::base
