#pragma once
// The display component's error. Its display text is what the front end sees.

#include <string>
#include <utility>

namespace tr::display {

class DisplayError {
 public:
  enum class Kind { NoDisplays, NotAttached, PlatformUnsupported, Permission, Other };

  static DisplayError no_displays() { return {Kind::NoDisplays, {}}; }
  static DisplayError not_attached(std::string id) { return {Kind::NotAttached, std::move(id)}; }
  static DisplayError platform_unsupported(std::string text) { return {Kind::PlatformUnsupported, std::move(text)}; }
  static DisplayError permission(std::string text) { return {Kind::Permission, std::move(text)}; }
  static DisplayError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The id of NotAttached, the text of the others.
  const std::string& detail() const { return detail_; }
  std::string message() const;

  bool operator==(const DisplayError&) const = default;

 private:
  DisplayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace tr::display
