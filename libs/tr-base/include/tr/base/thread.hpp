#pragma once
// Every long-lived thread of the program is started here, under its name.

#include <functional>
#include <string>
#include <thread>

#include "tr/base/result.hpp"

namespace tr::base {

// Starts `body` on a new thread named `name` (Linux keeps the first 15
// characters). Fails with the system's error text when no thread can be made.
Result<std::thread, std::string> spawn_named(std::string name, std::function<void()> body);

// Names the calling thread.
void set_thread_name(const std::string& name);

// Asks for a higher scheduling priority for the calling thread where the
// system permits it; a refusal is ignored.
void raise_thread_priority();

// Makes a write to a connection whose other end is gone fail with EPIPE on
// the calling thread instead of raising SIGPIPE, which ends the whole
// process. For threads that write through libraries that do not ask for
// MSG_NOSIGNAL themselves (libxcb).
void refuse_sigpipe_on_this_thread();

}  // namespace tr::base
