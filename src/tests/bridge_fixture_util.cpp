/*
 * Keeps a Bridge on a thread of its own that runs a GLib main loop. The constructor blocks on a
 * promise until the bridge has started or failed, so bridge() can be used as soon as it returns.
 * Work, and the final quit, reach the loop through run_on_loop, and the destructor joins the
 * thread before it drops the loop and the context.
 */
#include "bridge_fixture_util.hpp"

#include <stdexcept>

namespace tr::app::testing {

BridgeThread::BridgeThread(BridgeOptions options, InvokeHandler handler) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  thread_ = std::thread([&, options = std::move(options), handler = std::move(handler)]() mutable {
    g_main_context_push_thread_default(context_);
    auto b = Bridge::start(std::move(options), std::move(handler), context_);
    if (!b) {
      started.set_value(b.error());
      g_main_context_pop_thread_default(context_);
      return;
    }
    bridge_ = std::move(*b);
    started.set_value({});
    g_main_loop_run(loop_);
    bridge_.reset();
    // Let the closing connections finish on this context.
    while (g_main_context_iteration(context_, FALSE)) {}
    g_main_context_pop_thread_default(context_);
  });
  const std::string error = result.get();
  if (!error.empty()) {
    thread_.join();
    throw std::runtime_error(error);
  }
}

BridgeThread::~BridgeThread() {
  run_on_loop([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BridgeThread::run_on_loop(std::function<void()> f) {
  // The job lives on the caller's stack, so this function must not return before the callback has
  // finished with it.
  struct Job {
    std::function<void()> f;
    std::promise<void> done;
  } job{std::move(f), {}};
  auto done = job.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->f();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

}  // namespace tr::app::testing
