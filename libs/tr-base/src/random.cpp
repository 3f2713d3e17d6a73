/*
 * Draws random bytes from the kernel and builds integers from them; a failing source ends the
 * process, so callers get no error to handle.
 */
#include "tr/base/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace tr::base {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing can be made safely without randomness: keys, nonces, codes.
      std::fprintf(stderr, "tovak-remote: OS RNG unavailable: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked.
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t random_u32() {
  auto a = random_array<4>();
  return static_cast<std::uint32_t>(a[0]) | static_cast<std::uint32_t>(a[1]) << 8 |
         static_cast<std::uint32_t>(a[2]) << 16 | static_cast<std::uint32_t>(a[3]) << 24;
}

std::uint64_t random_u64() { return static_cast<std::uint64_t>(random_u32()) << 32 | random_u32(); }

std::uint32_t random_below(std::uint32_t bound) {
  // Rejection sampling keeps the result uniform.
  const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;
  for (;;) {
    std::uint32_t r = random_u32();
    if (r >= limit) return r % bound;
  }
}

}  // namespace tr::base
