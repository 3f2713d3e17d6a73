/*
 * Writes test text to a file byte for byte, replacing earlier content; the parent folder must
 * already exist.
 */
#include "tr_engine_test_util.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tr::engine::test {

void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace tr::engine::test
