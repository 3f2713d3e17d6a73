/*
 * Picks the title, the explanation and the button labels of the quit question from the kinds of
 * live session and the language. Only whether a count is above zero matters, so three viewed
 * sessions read like one.
 */
#include "quit_question.hpp"

namespace tr::app {

QuitQuestion quit_question(const QuitCost& cost, std::string_view lang) {
  // A case-sensitive prefix test: "zh-TW" gets Chinese, "ZH" gets English.
  const bool zh = lang.starts_with("zh");
  QuitQuestion q;
  q.title = zh ? "退出 Tovak Remote？" : "Quit Tovak Remote?";
  if (cost.viewed > 0 && cost.hosted > 0)
    q.detail = zh ? "你正在查看另一台电脑，另一台电脑也在查看这台电脑。退出会结束这些会话。"
                  : "You are viewing another computer, and another computer is viewing this one. Quitting ends "
                    "these sessions.";
  else if (cost.viewed > 0)
    q.detail = zh ? "你正在查看另一台电脑。退出会结束该会话。"
                  : "You are viewing another computer. Quitting ends that session.";
  else
    q.detail = zh ? "另一台电脑正在查看这台电脑。退出会结束该会话。"
                  : "Another computer is viewing this one. Quitting ends that session.";
  // With their access keys (Alt+C, Alt+Q), as GTK's own buttons have.
  q.cancel = zh ? "取消(_C)" : "_Cancel";
  q.quit = zh ? "退出(_Q)" : "_Quit";
  return q;
}

}  // namespace tr::app
