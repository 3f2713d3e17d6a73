#pragma once
// Runs a helper program by absolute path with an argument vector (never a
// shell), feeds it a document on standard input and collects its output.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::devices {

struct ProgramOutput {
  int exit_status = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Fails with the system's error text when the program cannot be started, its
// input cannot be written (unless it then failed by itself, which is the
// more telling answer and is returned as its output) or it does not end
// within `limit` (it is then killed).
// The failure of a program that did not end within `limit`.
std::string did_not_finish_text(const std::string& path, std::chrono::milliseconds limit);

base::Result<ProgramOutput, std::string> run_program(const std::string& path, const std::vector<std::string>& args,
                                                     std::string_view input, std::chrono::milliseconds limit);

}  // namespace tr::devices
