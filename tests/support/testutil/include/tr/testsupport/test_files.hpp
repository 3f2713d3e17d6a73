#pragma once
// Whole files for tests to set up and check: written with their folders
// made, read back as one string (empty when missing); the end of what a
// program printed, for the message of a start that failed.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tr::testsupport {

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The last `bytes` of `output` without its closing line feeds, or
// "(nothing)".
inline std::string output_tail(std::string output, std::size_t bytes = 3000) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (output.empty()) return "(nothing)";
  return output.size() > bytes ? "…" + output.substr(output.size() - bytes) : output;
}

}  // namespace tr::testsupport
