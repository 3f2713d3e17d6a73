#pragma once
// The program's orderly stop. It is asked for once, when the program begins
// to close; every wait that may last (a network request, a run that paces
// itself, a question to a person, a child process) sees it and ends at once,
// so that closing never waits one out.
//
// Code that waits takes a std::stop_token, by default this one; tests hand
// their own.

#include <chrono>
#include <stop_token>

namespace tr::base {

std::stop_token process_stop_token();
void request_process_stop();

// Sleeps for `duration` unless `stop` is requested first; false when it was.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop = process_stop_token());

}  // namespace tr::base
