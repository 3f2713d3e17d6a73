#pragma once
// This process's threads as the system names them.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tr::testsupport {

// How many threads of this process carry `name` (the first 15 characters
// the system keeps).
inline std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace tr::testsupport
