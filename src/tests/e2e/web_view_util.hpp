#pragma once
// A test's hold on the main loop and on a web view's page: turning the loop
// until something is so, and asking the page for a value.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

namespace tr::app::testing {

// Iterates the default main context until `done` or the time runs out.
template <class Done>
inline bool spin_until(Done done, int timeout_ms = 60'000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

inline std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct State {
    bool done = false;
    std::optional<std::string> value;
  } st;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        if (v != nullptr) {
          char* text = jsc_value_to_string(v);
          s->value = text;
          g_free(text);
          // The answers' script context is never let go: tearing down its
          // virtual machine runs this program's sanitizer-checked copy of
          // std::shared_ptr on JavaScriptCore's objects, whose types the
          // check cannot see, and it stops the tests at a random moment.
          static JSCContext* kept = nullptr;
          if (JSCContext* context = jsc_value_get_context(v); context != kept) {
            kept = context;
            g_object_ref(context);
          }
          g_object_unref(v);
        }
        s->done = true;
      },
      &st);
  spin_until([&] { return st.done; }, 20'000);
  return st.value;
}

}  // namespace tr::app::testing
