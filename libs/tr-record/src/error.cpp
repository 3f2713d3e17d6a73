/*
 * Turns a recording error, held as a kind with a text or a number, into a sentence for people or a
 * compact form that names the kind.
 */
#include "tr/record/error.hpp"

#include <cstring>

namespace tr::record {

RecordError RecordError::io_errno(int err) { return io(std::strerror(err)); }

std::string RecordError::message() const {
  switch (kind_) {
    case Kind::Io: return "i/o: " + text_;
    case Kind::Mp4: return "mp4: " + text_;
    case Kind::BadMagic: return "not an Tovak Remote recording";
    case Kind::Version: return "unsupported recording version " + std::to_string(number_);
    case Kind::Key: return "wrong key or tampered header";
    case Kind::Tampered: return "record " + std::to_string(number_) + " failed authentication (tampered or wrong key)";
    case Kind::NoParameterSets: return "no keyframe with parameter sets seen yet";
    case Kind::Json: return "json: " + text_;
    case Kind::NotFound: return "recording " + text_ + " not found";
    case Kind::Policy: return text_;
    case Kind::Keystore: return "credential store: " + text_;
    case Kind::Rng: return "random number generator failed";
  }
  return {};
}

std::string RecordError::debug() const {
  // Indexed by the numeric value of the kind, so this order must follow the declaration of the
  // Kind enum. A kind inserted there without a name here would shift the names after it.
  static constexpr const char* kNames[] = {"Io",       "Mp4",      "BadMagic",        "Version",
                                           "Key",      "Tampered", "NoParameterSets", "Json",
                                           "NotFound", "Policy",   "Keystore",        "Rng"};
  std::string out = kNames[static_cast<int>(kind_)];
  // Kinds with a detail show it in brackets, so a failure at record 7 reads Tampered(7), while a
  // key error is just Key. Quotes inside the text are not escaped.
  switch (kind_) {
    case Kind::Io:
    case Kind::Mp4:
    case Kind::Json:
    case Kind::NotFound:
    case Kind::Policy:
    case Kind::Keystore: return out + "(\"" + text_ + "\")";
    case Kind::Version:
    case Kind::Tampered: return out + "(" + std::to_string(number_) + ")";
    default: return out;
  }
}

}  // namespace tr::record
