#pragma once
// Window work asked for from other threads (the bridge's, a self-test's) runs
// on the GTK main thread; the caller waits for its answer, with a bound so a
// stopped main loop cannot hang a call.

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "tr/base/result.hpp"

namespace tr::app {

inline constexpr const char* kShellSilentText = "the desktop shell did not answer";
inline constexpr const char* kShellClosedText = "the desktop shell is closed";

// Runs `body` on the GTK main thread (at once when already there) and waits
// for its answer at most `wait`; R must accept base::Err<std::string>.
template <class R, class F>
R on_main_thread(F body, std::chrono::milliseconds wait) {
  if (g_main_context_is_owner(g_main_context_default())) return body();
  struct Call {
    F body;
    std::promise<R> answer;
  };
  auto call = new std::shared_ptr<Call>(std::make_shared<Call>(Call{std::move(body), {}}));
  std::future<R> answer = (*call)->answer.get_future();
  // An attached source, not g_main_context_invoke: that runs the call right
  // here when no thread holds the context at this moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        c->answer.set_value(c->body());
        return G_SOURCE_REMOVE;
      },
      call, +[](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  if (answer.wait_for(wait) != std::future_status::ready) return base::Err{std::string(kShellSilentText)};
  return answer.get();
}

}  // namespace tr::app
