/*
 * Serves reads from a string by moving a position through it and appends writes to a second
 * string, which tests inspect along with the position and the flush count. A helper builds framed
 * messages to feed in, including ones whose announced lengths do not match their contents.
 */
#pragma once
// An in-memory byte stream for tests: reads from a given byte string, records
// what is written.

#include <string>

#include "tr/files/byte_stream.hpp"

namespace tr::files::testing {

class MemStream final : public ByteStream {
 public:
  explicit MemStream(std::string input = {}) : in_(std::move(input)) {}
  IoResult read_exact(std::span<std::uint8_t> out) override {
    // pos_ stays within in_.size(), so the subtraction cannot wrap. A short read uses up the rest
    // of the input and leaves out untouched.
    if (in_.size() - pos_ < out.size()) {
      pos_ = in_.size();
      return tr::base::Err{FileIoError{IoKind::UnexpectedEof, "unexpected end of file"}};
    }
    std::copy_n(in_.data() + pos_, out.size(), reinterpret_cast<char*>(out.data()));
    pos_ += out.size();
    return {};
  }
  IoResult write_all(tr::base::ByteView b) override {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  IoResult flush() override {
    ++flushes_;
    return {};
  }
  std::size_t consumed() const { return pos_; }
  const std::string& written() const { return out_; }
  int flushes() const { return flushes_; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::string out_;
  int flushes_ = 0;
};

// Two four-byte lengths, then the two bodies. A non-zero override replaces the real length; zero
// means no override, so a false length of zero cannot be announced.
inline std::string frame_bytes(std::string_view json, std::string_view payload = {}, std::uint32_t j_override = 0,
                               std::uint32_t p_override = 0) {
  std::uint8_t h[8];
  tr::base::store_be(h, j_override ? j_override : static_cast<std::uint32_t>(json.size()));
  tr::base::store_be(h + 4, p_override ? p_override : static_cast<std::uint32_t>(payload.size()));
  return std::string(reinterpret_cast<char*>(h), 8) + std::string(json) + std::string(payload);
}

}  // namespace tr::files::testing
