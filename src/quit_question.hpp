#pragma once
// The question a person is asked before quitting would end live sessions.

#include <string>
#include <string_view>

namespace tr::app {

// What quitting now would end, for the question asked before it: the
// sessions this computer views and those it hosts that are live.
struct QuitCost {
  int viewed = 0;
  int hosted = 0;
  bool operator==(const QuitCost&) const = default;
};

// The question's words in English or Chinese (`lang` as a page names its
// language: "zh", "zh-CN"...; anything else is English).
struct QuitQuestion {
  std::string title;
  std::string detail;
  std::string cancel;
  std::string quit;
};
QuitQuestion quit_question(const QuitCost& cost, std::string_view lang);

}  // namespace tr::app
