// What the stand-in's fleet and help-desk services answer, and the reader of
// a body's text fields their handlers share.
#pragma once

#include <string>

#include "tr/base/json.hpp"

namespace tr::test {

struct ServiceReply {
  int status = 200;
  base::Json body;
};

// An error answer: {"error": text} with its status.
inline ServiceReply fail(int status, const std::string& text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return {status, j};
}

// A body's string field, or "" when the body or the field is something else.
inline std::string text_field(const base::Json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tr::test
