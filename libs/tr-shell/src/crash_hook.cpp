// The process-wide failure hook: std::terminate and the fatal signals.
//
// Order on a failure: the handler that was installed before ours runs first;
// then, while reporting is on, the report is built and uploaded on a
// "tr-crash" thread that the failing thread waits for; then the failure goes
// on as it would have without us. An uncaught exception passes through both
// halves (terminate, then abort's SIGABRT): the exception's text is kept for
// the one report that the signal half sends.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include "tr/shell/crash.hpp"

namespace tr::shell {
namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<bool> g_installed{false};
std::atomic<bool> g_reported{false};
CrashReporter* g_reporter = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[NSIG];
// The text of the exception that reached std::terminate, for the signal half.
char g_pending_message[2048];
std::atomic<bool> g_pending{false};

std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNonStringPayloadText);
  } catch (...) {
    return std::string(kNonStringPayloadText);
  }
}

void report_once(std::string_view message, std::string_view location) {
  if (g_reported.exchange(true)) return;
  if (g_reporter != nullptr) g_reporter->report_failure(message, location, backtrace_text());
}

void on_terminate() {
  const std::string text = current_exception_text();
  std::snprintf(g_pending_message, sizeof g_pending_message, "%s", text.c_str());
  g_pending.store(true);
  if (g_previous_terminate != nullptr) g_previous_terminate();  // the default one aborts: the signal half reports
  report_once(text, "std::terminate:0:0");
  std::abort();
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
  std::string message;
  if (g_pending.load()) {
    message = g_pending_message;
  } else {
    const char* name = sigabbrev_np(sig);
    message = std::string("fatal signal SIG") + (name != nullptr ? name : "?") + " (" + strsignal(sig) + ")";
  }
  char location[64];
  std::snprintf(location, sizeof location, "signal:%d:0", sig);
  report_once(message, location);
  // Back to what was there, and the failure goes on: a fault re-raises when
  // the instruction runs again; a sent signal is raised once more.
  sigaction(sig, &prev, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

}  // namespace

void install_crash_hook(CrashReporter& reporter) {
  if (g_installed.exchange(true)) return;
  g_reporter = &reporter;
  // A stack overflow still gets a handler: the signal runs on its own stack.
  static std::array<char, 256 * 1024> alt_stack;
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  (void)sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace tr::shell
