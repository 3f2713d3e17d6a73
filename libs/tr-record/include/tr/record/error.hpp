#pragma once
// RecordError: the one error type of the recording component. Its message()
// is the text the recording and audit commands hand to the user interface.

#include <cstdint>
#include <string>

namespace tr::record {

class RecordError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Mp4,
    BadMagic,
    Version,
    Key,
    Tampered,
    NoParameterSets,
    Json,
    NotFound,
    Policy,
    Keystore,
    Rng,
  };

  // `text` is the system error's text ("No such file or directory").
  static RecordError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
  // From errno.
  static RecordError io_errno(int err);
  static RecordError mp4(std::string text) { return {Kind::Mp4, std::move(text), 0}; }
  static RecordError bad_magic() { return {Kind::BadMagic, {}, 0}; }
  static RecordError version(std::uint8_t v) { return {Kind::Version, {}, v}; }
  static RecordError key() { return {Kind::Key, {}, 0}; }
  static RecordError tampered(std::uint64_t index) { return {Kind::Tampered, {}, index}; }
  static RecordError no_parameter_sets() { return {Kind::NoParameterSets, {}, 0}; }
  static RecordError json(std::string text) { return {Kind::Json, std::move(text), 0}; }
  static RecordError not_found(std::string id) { return {Kind::NotFound, std::move(id), 0}; }
  static RecordError policy(std::string text) { return {Kind::Policy, std::move(text), 0}; }
  static RecordError keystore(std::string text) { return {Kind::Keystore, std::move(text), 0}; }
  static RecordError rng() { return {Kind::Rng, {}, 0}; }

  Kind kind() const { return kind_; }
  // The carried text (Io, Mp4, Json, NotFound, Policy, Keystore).
  const std::string& text() const { return text_; }
  // The carried number (Version: the byte; Tampered: the record index).
  std::uint64_t number() const { return number_; }

  std::string message() const;
  // Variant name and payload, for logs: `Tampered(3)`, `Io("...")`.
  std::string debug() const;

  bool operator==(const RecordError&) const = default;

 private:
  RecordError(Kind kind, std::string text, std::uint64_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_;
};

}  // namespace tr::record
