// The fallback credential file: any content is read or refused cleanly, and a
// refused file is never rewritten.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tr/base/file.hpp"
#include "tr/host_service/linux_credential_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::host_service;
  // Made once per process and reused by every input; the process id keeps fuzzers running side by
  // side apart.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tr-credfile-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    // atexit takes a plain function without captures, so the path is built again here.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(
          std::filesystem::temp_directory_path() / ("tr-credfile-fuzz-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  const std::filesystem::path path = dir / "credentials.json";
  const std::string content(reinterpret_cast<const char*>(data), size);
  if (!tr::base::write_file_atomic(path, content).ok()) std::abort();
  FileCredentialStore store(path);
  // The read has to come before the set, which changes the file when it succeeds. Both must agree
  // on whether the content is acceptable.
  const bool readable = store.get("unattended-password").ok();
  const bool written = store.set("unattended-password", "x").ok();
  if (readable != written) std::abort();
  // After a refused set, the file must still hold the input byte for byte.
  if (!written && *tr::base::read_file(path) != content) std::abort();
  return 0;
}
