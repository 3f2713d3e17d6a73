#pragma once
// The recording container: a 92-byte header, then sealed records back to back.
//
//   header  "TRREC" 00 | version 1 | 00 | id[16] | start ms u64le | nonce[12] | sealed data key[48]
//   record  n u32le | kind u8 | ChaCha20-Poly1305(payload) + tag  (n = payload + 16)
//
// The data key is random per recording and sealed under the master key with
// header bytes 0..31 as associated data. Record i is sealed under the data key
// with nonce (i as u64le, 00 00 00 00) and associated data (id, kind, i as
// u64le), so a record moved, copied to another recording or relabelled fails.
// Records are appended whole in one write, so a reader racing a writer, or
// reading after a crash, sees at most one partial record at the end, which it
// reports as trailing bytes rather than an error.
//
// Sealed sidecar files ("<id>.meta", attachments) are nonce[12] | ciphertext +
// tag under a key derived from the master key; the caller's associated data
// binds each to its recording.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/error.hpp"
#include "tr/record/secret.hpp"

namespace tr::record {

inline constexpr std::size_t kHeaderSize = 92;
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecordHeadSize = 5;
// A longer length field is taken for a damaged tail, never trusted (nor
// allocated), and the writer refuses a longer record. Recordings written with
// this bound must keep opening, so it stays where it has always been; the
// reader also never allocates more than the file has left.
inline constexpr std::uint32_t kMaxRecordBody = 268435456;

using RecordingId = std::array<std::uint8_t, 16>;

enum class RecordKind : std::uint8_t { Init = 1, Fragment = 2, Marker = 3, Info = 4, End = 5 };

struct VerifiedRecord {
  std::uint64_t index = 0;
  RecordKind kind = RecordKind::Init;
  tr::base::Bytes payload;
};

// The open container of one recording being written; used by one thread at a
// time. Moving is allowed; dropping closes the file and wipes the data key.
class ContainerWriter {
 public:
  ContainerWriter(ContainerWriter&& other) noexcept;
  ContainerWriter& operator=(ContainerWriter&& other) noexcept;
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;
  ~ContainerWriter();

  const RecordingId& id() const { return id_; }
  std::uint64_t next_index() const { return next_index_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  friend tr::base::Result<ContainerWriter, RecordError> create_recording_file(const std::filesystem::path&,
                                                                              const SecretKey&, const RecordingId&,
                                                                              const tr::base::Json&);
  friend tr::base::Result<void, RecordError> append_record(ContainerWriter&, RecordKind, tr::base::ByteView);
  friend tr::base::Result<void, RecordError> flush_recording(ContainerWriter&);
  ContainerWriter(const RecordingId& id, const SecretKey& data_key, int fd) : id_(id), data_key_(data_key), fd_(fd) {}
  void close_file();

  RecordingId id_{};
  SecretKey data_key_;
  std::uint64_t next_index_ = 0;
  std::uint64_t bytes_written_ = kHeaderSize;
  int fd_ = -1;
  // Reused for every record: fresh large buffers cost a page fault per page.
  tr::base::Bytes scratch_;
};

// Creates the file (owner-only, failing when one exists), writes the header and
// the Info record (index 0) and flushes both to the storage device.
tr::base::Result<ContainerWriter, RecordError> create_recording_file(const std::filesystem::path& path,
                                                                     const SecretKey& master_key, const RecordingId& id,
                                                                     const tr::base::Json& info);

// Appends one sealed record at the end of the file. On failure the counters are
// unchanged and any partly written bytes are cut off again, so the next
// append still lands on a record boundary.
tr::base::Result<void, RecordError> append_record(ContainerWriter& writer, RecordKind kind, tr::base::ByteView payload);

// Full flush of the file's data to the storage device.
tr::base::Result<void, RecordError> flush_recording(ContainerWriter& writer);

// Checks a container record by record: one held in memory, or a file read a
// record at a time, so that opening a recording of any size holds one record
// (never more than kMaxRecordBody, and never more than the file has left).
class ContainerReader {
 public:
  ContainerReader(ContainerReader&& other) noexcept;
  ContainerReader& operator=(ContainerReader&& other) noexcept;
  ContainerReader(const ContainerReader&) = delete;
  ContainerReader& operator=(const ContainerReader&) = delete;
  ~ContainerReader();

  const RecordingId& id() const { return id_; }
  std::uint64_t start_ms() const { return start_ms_; }
  // The bytes this reader reads: the content, or the file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // The next verified record, nothing at the end (see trailing_bytes()), or
  // Tampered (Io when the file cannot be read). After an error or the end it
  // keeps answering the same way.
  tr::base::Result<std::optional<VerifiedRecord>, RecordError> next();
  // Bytes after the last complete record; meaningful once next() gave the end.
  std::uint64_t trailing_bytes() const { return trailing_; }

 private:
  friend tr::base::Result<ContainerReader, RecordError> read_container(const SecretKey&, tr::base::ByteView);
  friend tr::base::Result<ContainerReader, RecordError> open_container_file(const SecretKey&,
                                                                            const std::filesystem::path&,
                                                                            std::optional<std::uint64_t>);
  ContainerReader(tr::base::ByteView content, int fd, std::uint64_t size, const RecordingId& id, std::uint64_t start_ms,
                  const SecretKey& key)
      : content_(content), fd_(fd), size_(size), id_(id), start_ms_(start_ms), data_key_(key) {}
  bool read_at(std::uint64_t at, std::uint8_t* out, std::size_t n) const;
  void close_file();

  tr::base::ByteView content_;  // the container in memory, or
  int fd_ = -1;                 // the open file
  std::uint64_t size_ = 0;
  RecordingId id_{};
  std::uint64_t start_ms_ = 0;
  SecretKey data_key_;
  std::uint64_t pos_ = kHeaderSize;
  std::uint64_t index_ = 0;
  std::uint64_t trailing_ = 0;
  std::optional<RecordError> failed_;
  bool done_ = false;
};

// Header checks: BadMagic, Version, Key. The content must outlive the reader.
tr::base::Result<ContainerReader, RecordError> read_container(const SecretKey& master_key, tr::base::ByteView content);
// What keeps a recording's file from being read, as the text of Io: the
// first is followed by the system's words ("Permission denied").
inline constexpr std::string_view kUnreadableFile = "the recording's file cannot be read: ";
inline constexpr std::string_view kEmptyFile = "the recording's file is empty";
inline constexpr std::string_view kFolderInPlace = "the recording's file is a folder";
// The same on a file, read as far as its size when opened, or `up_to` bytes
// when that is less (a second pass reads what the first one did). Io when it
// cannot be opened or read, is empty or is a folder.
tr::base::Result<ContainerReader, RecordError> open_container_file(const SecretKey& master_key,
                                                                   const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> up_to = std::nullopt);

SecretKey sidecar_key(const SecretKey& master_key);

// Seals `content` and replaces the file at `path` whole: it is written under a
// unique temporary name beside it ("<name>.tmp.<random>") and renamed into place.
tr::base::Result<void, RecordError> write_sealed_file(const SecretKey& master_key, const std::filesystem::path& path,
                                                      std::string_view associated_data, tr::base::ByteView content);
// Io when unreadable (also missing), Key when short, damaged, foreign or keyed otherwise.
tr::base::Result<tr::base::Bytes, RecordError> read_sealed_file(const SecretKey& master_key,
                                                                const std::filesystem::path& path,
                                                                std::string_view associated_data);

}  // namespace tr::record
