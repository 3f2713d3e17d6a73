#pragma once
// A 32-byte key that overwrites itself with zeros when released, so no copy of
// a recording key outlives its use.

#include <array>
#include <cstdint>
#include <span>

namespace tr::record {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey() { wipe(); }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t, kSize> view() const { return bytes_; }
  std::span<std::uint8_t, kSize> span() { return bytes_; }
  void wipe();
  bool operator==(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace tr::record
