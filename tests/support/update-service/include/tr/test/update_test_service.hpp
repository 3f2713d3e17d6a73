#pragma once
// A stand-in for the release feed on https://127.0.0.1:<port>, its
// certificate issued by a test CA (ca_file()). It serves the feed at
// "/updates/latest.json" and files at "/files/<name>", and signs files with a
// minisign test key made for each run.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tr::test {

// An Ed25519 key in minisign's formats.
class MinisignTestKey {
 public:
  MinisignTestKey();
  // Base64 of the public-key file (comment line and key line), as configured.
  std::string pubkey_setting() const;
  // The .minisig text of `file` with this trusted comment.
  std::string sign(std::string_view file, std::string_view trusted_comment = "timestamp:0\tfile:release") const;
  // The .minisig text of a release: its comment names the version and platform.
  std::string sign_release(std::string_view file, std::string_view version,
                           std::string_view platform = "linux-x86_64") const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> pk_{};
  std::array<std::uint8_t, 64> sk_{};
};

class UpdateTestService {
 public:
  UpdateTestService();
  ~UpdateTestService();
  UpdateTestService(const UpdateTestService&) = delete;
  UpdateTestService& operator=(const UpdateTestService&) = delete;

  bool start();
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  static std::string ca_file();

  void set_feed(int status, std::string body);
  void set_file(const std::string& name, std::string bytes, int status = 200);
  // The "Accept" header of the last request of `path`.
  std::string last_accept(const std::string& path) const;
  int request_count(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::test
