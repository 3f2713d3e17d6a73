/*
 * Keeps encrypted recordings in an append-only container and small side files in a sealed form.
 * Creating a container writes a fixed header, which holds a random data key sealed under the
 * master key, and then an Info record. Later records are encrypted with that data key and tied to
 * the recording id, their kind and their index. Reading goes the same way round: the header yields
 * the data key, then next() hands out authenticated records in order until the end, a cut tail or
 * a failure. Writer and reader own a descriptor and a key, which move with the object and are
 * dropped in close_file.
 */
#include "tr/record/container.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tr/base/clock.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/random.hpp"

namespace tr::record {
namespace {

using tr::base::Bytes;
using tr::base::ByteView;
using tr::base::Err;

// The buffers and header offsets below rely on these sizes, so the asserts stop the build if
// libsodium's constants differ from them.
constexpr std::size_t kNonceSize = 12;
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == kTagSize);

// Domain separation for the sidecar key: 33 ASCII bytes, fixed for all builds.
constexpr std::string_view kSidecarLabel = "tovak-remote recording sidecar v1";
static_assert(kSidecarLabel.size() == 33);

// The result is the ciphertext with the tag behind it, so it is kTagSize longer than the input: a
// 32-byte key becomes 48 bytes.
Bytes seal(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                            nullptr, nonce, key);
  out.resize(len);
  return out;
}

// An empty result stands for both a too short input and a failed tag check, so callers cannot tell
// the two apart. The length test comes first because the subtraction below it would wrap around
// for an input shorter than the tag.
std::optional<Bytes> open(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Bytes out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                aad.size(), nonce, key) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The index fills the first eight bytes in little-endian order and the last four stay zero, so
// index 5 gives 05 followed by eleven zero bytes. Two files may use the same index because each is
// created with its own random data key.
std::array<std::uint8_t, kNonceSize> record_nonce(std::uint64_t index) {
  std::array<std::uint8_t, kNonceSize> n{};
  tr::base::store_le(n.data(), index);
  return n;
}

// Bytes 0 to 15 hold the id, byte 16 the kind and bytes 17 to 24 the index. None of this is
// encrypted, but a record that is moved to another place, copied into another recording or given
// another kind no longer passes the tag check. Writer and reader must build it identically.
std::array<std::uint8_t, 25> record_aad(const RecordingId& id, std::uint8_t kind, std::uint64_t index) {
  std::array<std::uint8_t, 25> a{};
  std::copy(id.begin(), id.end(), a.begin());
  a[16] = kind;
  tr::base::store_le(a.data() + 17, index);
  return a;
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno holds the reason and callers read it at once.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller to report.
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Unlike write_all, this hands the error number back as its result, with 0 for success.
int full_flush(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

// The source is left with descriptor -1 and a wiped key, so its destructor closes nothing and a
// later append or flush on it fails with EBADF.
ContainerWriter::ContainerWriter(ContainerWriter&& other) noexcept
    : id_(other.id_),
      data_key_(other.data_key_),
      next_index_(other.next_index_),
      bytes_written_(other.bytes_written_),
      fd_(std::exchange(other.fd_, -1)),
      scratch_(std::move(other.scratch_)) {
  other.data_key_.wipe();
}

ContainerWriter& ContainerWriter::operator=(ContainerWriter&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak.
    close_file();
    id_ = other.id_;
    data_key_ = other.data_key_;
    other.data_key_.wipe();
    next_index_ = other.next_index_;
    bytes_written_ = other.bytes_written_;
    fd_ = std::exchange(other.fd_, -1);
    scratch_ = std::move(other.scratch_);
  }
  return *this;
}

ContainerWriter::~ContainerWriter() { close_file(); }

// May be called repeatedly: setting the descriptor to -1 keeps a second call from closing a number
// the system has since given to another file.
void ContainerWriter::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_key_.wipe();
}

// The order on disk is header, sync, Info record, sync, and the writer is returned only when all
// of it succeeded. An existing file at the path is an error, not something to overwrite.
tr::base::Result<ContainerWriter, RecordError> create_recording_file(const std::filesystem::path& path,
                                                                     const SecretKey& master_key, const RecordingId& id,
                                                                     const tr::base::Json& info) {
  tr::base::init_sodium();
  std::int64_t now = tr::base::unix_ms();
  // A clock set before 1970 gives a negative time, which the cast would turn into a huge one; it
  // is stored as 0 instead.
  std::uint64_t start_ms = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  SecretKey data_key;
  tr::base::random_bytes(data_key.span());

  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy_n("TRREC", 5, header.begin());
  header[5] = 0;
  header[6] = kFormatVersion;
  header[7] = 0;
  std::copy(id.begin(), id.end(), header.begin() + 8);
  tr::base::store_le(header.data() + 24, start_ms);
  tr::base::random_bytes(std::span<std::uint8_t>(header.data() + 32, kNonceSize));
  // The first 32 header bytes go in as associated data, so they must be filled in before this
  // call. Changing the id or start time in the file later makes the key fail to open.
  Bytes sealed_key = seal(master_key.data(), header.data() + 32, ByteView(header.data(), 32), data_key.view());
  std::copy(sealed_key.begin(), sealed_key.end(), header.begin() + 44);

  // O_APPEND matters to the repair in append_record: after the file is cut back, the next write
  // goes to the new end, not to the old offset, which would leave a hole.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Err{RecordError::io_errno(errno)};
  // From here the writer owns the descriptor, so the early returns below close it through its
  // destructor.
  ContainerWriter writer(id, data_key, fd);
  data_key.wipe();
  if (!write_all(fd, header.data(), header.size())) return Err{RecordError::io_errno(errno)};
  if (int e = full_flush(fd)) return Err{RecordError::io_errno(e)};

  std::string text;
  try {
    text = tr::base::dump_json(info);
  } catch (const std::exception& e) {
    return Err{RecordError::json(e.what())};
  }
  if (auto r = append_record(writer, RecordKind::Info, tr::base::as_bytes(text)); !r) return Err{std::move(r).error()};
  if (auto r = flush_recording(writer); !r) return Err{std::move(r).error()};
  return writer;
}

// Index and byte count advance only after the whole record is written, so after a failed append
// both still describe the last whole record.
tr::base::Result<void, RecordError> append_record(ContainerWriter& writer, RecordKind kind, ByteView payload) {
  if (writer.fd_ < 0) return Err{RecordError::io_errno(EBADF)};
  // A reader would take a longer record for a damaged tail and drop it.
  if (payload.size() + kTagSize > kMaxRecordBody) return Err{RecordError::mp4("record too large")};
  const std::uint64_t i = writer.next_index_;
  const auto kind_byte = static_cast<std::uint8_t>(kind);
  auto nonce = record_nonce(i);
  auto aad = record_aad(writer.id_, kind_byte, i);

  const std::size_t record_size = kRecordHeadSize + payload.size() + kTagSize;
  Bytes& buf = writer.scratch_;
  // The buffer grows but does not shrink between records, so it can be longer than this record.
  // That is why the write below uses record_size and not the buffer's size.
  if (buf.size() < record_size) buf.resize(record_size);
  // The stored length counts payload and tag but not the record head: with a 16-byte tag, a
  // payload of 100 bytes is stored as 116.
  tr::base::store_le(buf.data(), static_cast<std::uint32_t>(payload.size() + kTagSize));
  buf[4] = kind_byte;
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(buf.data() + kRecordHeadSize, &len, payload.data(), payload.size(),
                                            aad.data(), aad.size(), nullptr, nonce.data(), writer.data_key_.data());
  if (!write_all(writer.fd_, buf.data(), record_size)) {
    // Saved first because ftruncate may set errno itself.
    int e = errno;
    // Cut a partly written record off so the next append lands on a record
    // boundary instead of behind garbage that would hide every later record.
    (void)::ftruncate(writer.fd_, static_cast<off_t>(writer.bytes_written_));
    return Err{RecordError::io_errno(e)};
  }
  writer.next_index_ = i + 1;
  writer.bytes_written_ += record_size;
  return tr::base::ok_result;
}

// append_record does not sync, so the caller decides with this call when the records written so
// far must survive a power loss.
tr::base::Result<void, RecordError> flush_recording(ContainerWriter& writer) {
  if (writer.fd_ < 0) return Err{RecordError::io_errno(EBADF)};
  if (int e = full_flush(writer.fd_)) return Err{RecordError::io_errno(e)};
  return tr::base::ok_result;
}

namespace {

struct OpenedHeader {
  RecordingId id{};
  std::uint64_t start_ms = 0;
  SecretKey data_key;
};

// `header` holds the first kHeaderSize bytes, or all there are when fewer.
tr::base::Result<OpenedHeader, RecordError> open_header(const SecretKey& master_key, ByteView header) {
  tr::base::init_sodium();
  // The length is tested before any byte is looked at. The magic is compared with an explicit
  // length of 6 because it ends in a zero byte, at which a plain literal would stop.
  if (header.size() < kHeaderSize ||
      std::string_view(reinterpret_cast<const char*>(header.data()), 6) != std::string_view("TRREC\0", 6))
    return Err{RecordError::bad_magic()};
  // Checked before the key, so a file of another format version is reported as such and not as a
  // wrong key.
  if (header[6] != kFormatVersion) return Err{RecordError::version(header[6])};
  // Bytes 32 to 43 are the nonce and 44 to 91 the sealed key, as create_recording_file lays them
  // out.
  auto key = open(master_key.data(), header.data() + 32, header.subspan(0, 32), header.subspan(44, 48));
  if (!key || key->size() != SecretKey::kSize) return Err{RecordError::key()};
  OpenedHeader h;
  h.data_key = SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(key->data(), SecretKey::kSize));
  sodium_memzero(key->data(), key->size());
  // Id and start time are taken over only now that opening the key has authenticated them.
  std::copy_n(header.begin() + 8, 16, h.id.begin());
  h.start_ms = tr::base::get_u64le(header, 24);
  return h;
}

// Reads at a given position without using the descriptor's own offset. It succeeds only when all n
// bytes arrived.
bool pread_all(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file became shorter than its size said
      return false;
    }
    out += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// The reader keeps a view and not a copy, so the caller must keep the content alive as long as it
// reads. Descriptor -1 marks this in-memory mode.
tr::base::Result<ContainerReader, RecordError> read_container(const SecretKey& master_key, ByteView content) {
  if (content.empty()) return Err{RecordError::io(std::string(kEmptyFile))};
  auto header = open_header(master_key, content.subspan(0, std::min(content.size(), kHeaderSize)));
  if (!header) return Err{std::move(header).error()};
  return ContainerReader(content, -1, content.size(), header->id, header->start_ms, header->data_key);
}

// The size is taken once, so records appended afterwards are not seen. A limit in up_to lowers it
// further, and a limit of 0 is answered like an empty file.
tr::base::Result<ContainerReader, RecordError> open_container_file(const SecretKey& master_key,
                                                                   const std::filesystem::path& path,
                                                                   std::optional<std::uint64_t> up_to) {
  // What keeps a file from being read is said of the recording's file, so
  // that it reads apart from the failures of writing an export.
  const auto unreadable = [](int err) { return RecordError::io(std::string(kUnreadableFile) + std::strerror(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{unreadable(errno)};
  // Needed until the reader takes the descriptor over. The error passed in is built before close
  // runs, so close cannot change the errno it reports.
  auto fail = [fd](RecordError e) {
    ::close(fd);
    return Err{std::move(e)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(unreadable(errno));
  // Opening a folder read-only succeeds on POSIX systems, so it has to be recognised here.
  if (S_ISDIR(st.st_mode)) return fail(RecordError::io(std::string(kFolderInPlace)));
  std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (up_to) size = std::min(size, *up_to);
  if (size == 0) return fail(RecordError::io(std::string(kEmptyFile)));
  std::array<std::uint8_t, kHeaderSize> head{};
  const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderSize));
  if (!pread_all(fd, head.data(), head_size, 0)) return fail(unreadable(errno));
  auto header = open_header(master_key, ByteView(head.data(), head_size));
  if (!header) return fail(std::move(header).error());
  return ContainerReader(ByteView{}, fd, size, header->id, header->start_ms, header->data_key);
}

ContainerReader::ContainerReader(ContainerReader&& other) noexcept
    : content_(other.content_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      id_(other.id_),
      start_ms_(other.start_ms_),
      data_key_(other.data_key_),
      pos_(other.pos_),
      index_(other.index_),
      trailing_(other.trailing_),
      failed_(std::move(other.failed_)),
      done_(other.done_) {
  other.data_key_.wipe();
}

ContainerReader& ContainerReader::operator=(ContainerReader&& other) noexcept {
  if (this != &other) {
    close_file();
    content_ = other.content_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    id_ = other.id_;
    start_ms_ = other.start_ms_;
    data_key_ = other.data_key_;
    other.data_key_.wipe();
    pos_ = other.pos_;
    index_ = other.index_;
    trailing_ = other.trailing_;
    failed_ = std::move(other.failed_);
    done_ = other.done_;
  }
  return *this;
}

ContainerReader::~ContainerReader() { close_file(); }

void ContainerReader::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_key_.wipe();
}

// The in-memory branch does no bounds check of its own; next() compares position and length with
// size_ beforehand.
bool ContainerReader::read_at(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
  if (fd_ < 0) {
    std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(at), n, out);
    return true;
  }
  return pread_all(fd_, out, n, at);
}

// Gives a record, an empty optional at the end, or an error. End and error both stick: later calls
// repeat the same answer without touching the file, which is closed by then.
tr::base::Result<std::optional<VerifiedRecord>, RecordError> ContainerReader::next() {
  if (failed_) return Err{*failed_};
  if (done_) return std::optional<VerifiedRecord>{};
  // A trailing count of 0 means the container ended on a record boundary; any other value is the
  // number of bytes left unread at its end.
  auto finish = [&](std::uint64_t trailing) {
    done_ = true;
    trailing_ = trailing;
    close_file();
    return std::optional<VerifiedRecord>{};
  };
  auto failure = [&](RecordError e) {
    failed_ = std::move(e);
    close_file();
    return Err{*failed_};
  };
  if (pos_ >= size_) return finish(0);
  const std::uint64_t r = size_ - pos_;
  if (r <= 4) return finish(r);
  // The length is judged before anything is allocated: one beyond the format's
  // bound, or beyond what the file holds, is a cut or damaged tail.
  std::array<std::uint8_t, kRecordHeadSize> head{};
  if (!read_at(pos_, head.data(), head.size())) return failure(RecordError::io_errno(errno));
  const std::uint32_t n = tr::base::get_u32le(ByteView(head.data(), head.size()), 0);
  // With 100 bytes left and a stored length of 200, reading ends with 100 trailing bytes. A
  // damaged length that still fits gets past this test and is caught by the tag check.
  if (n > kMaxRecordBody || r - kRecordHeadSize < n) return finish(r);
  const std::uint8_t kind = head[4];
  auto nonce = record_nonce(index_);
  auto aad = record_aad(id_, kind, index_);
  std::optional<Bytes> payload;
  if (fd_ < 0) {
    payload = open(data_key_.data(), nonce.data(), aad, content_.subspan(pos_ + kRecordHeadSize, n));
  } else {
    // Read and opened in the same buffer: one record's worth of memory.
    Bytes body(n);
    if (!read_at(pos_ + kRecordHeadSize, body.data(), n)) return failure(RecordError::io_errno(errno));
    unsigned long long len = 0;
    // A body shorter than a tag leaves the payload empty and so counts as tampered below.
    // libsodium allows input and output to be the same buffer.
    if (n >= kTagSize &&
        crypto_aead_chacha20poly1305_ietf_decrypt(body.data(), &len, nullptr, body.data(), n, aad.data(), aad.size(),
                                                  nonce.data(), data_key_.data()) == 0) {
      body.resize(len);
      payload = std::move(body);
    }
  }
  // The kind range is tested even for an authentic record, so that the cast below yields a kind
  // from 1 to 5.
  if (!payload || kind < 1 || kind > 5) return failure(RecordError::tampered(index_));
  VerifiedRecord rec{index_, static_cast<RecordKind>(kind), std::move(*payload)};
  pos_ += kRecordHeadSize + n;
  ++index_;
  return std::optional<VerifiedRecord>(std::move(rec));
}

// The same master key gives the same result each time, so this key is derived when needed and not
// stored. Changing the label would make existing side files unreadable.
SecretKey sidecar_key(const SecretKey& master_key) {
  std::array<std::uint8_t, 32> zero_salt{};
  SecretKey out;
  tr::base::hkdf_sha256(zero_salt, master_key.view(), tr::base::as_bytes(kSidecarLabel), out.span());
  return out;
}

// The file is nonce, ciphertext and tag: 100 bytes of content take 12 + 100 + 16 = 128. The
// associated data is not stored, so read_sealed_file must be given the same text.
tr::base::Result<void, RecordError> write_sealed_file(const SecretKey& master_key, const std::filesystem::path& path,
                                                      std::string_view associated_data, ByteView content) {
  tr::base::init_sodium();
  std::array<std::uint8_t, kNonceSize> nonce{};
  tr::base::random_bytes(nonce);
  SecretKey key = sidecar_key(master_key);
  Bytes sealed = seal(key.data(), nonce.data(), tr::base::as_bytes(associated_data), content);
  std::string bytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  bytes.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  // A unique temporary: the recorder, the attachment code and a rebuilding
  // listing may replace the same file at once.
  if (auto r = tr::base::write_file_atomic(path, bytes, 0600); !r)
    return Err{RecordError::io_errno(r.error().err != 0 ? r.error().err : EIO)};
  return tr::base::ok_result;
}

// A wrong key, other associated data, changed bytes and a file that is too short all give the key
// error; a file that cannot be read gives an I/O error.
tr::base::Result<Bytes, RecordError> read_sealed_file(const SecretKey& master_key, const std::filesystem::path& path,
                                                      std::string_view associated_data) {
  tr::base::init_sodium();
  auto file = tr::base::read_file(path);
  // An error number of 0 is replaced, since its system text would speak of success.
  if (!file) return Err{RecordError::io_errno(file.error().err != 0 ? file.error().err : EIO)};
  ByteView b = tr::base::as_bytes(*file);
  if (b.size() < kNonceSize) return Err{RecordError::key()};
  SecretKey key = sidecar_key(master_key);
  auto plain = open(key.data(), b.data(), tr::base::as_bytes(associated_data), b.subspan(kNonceSize));
  if (!plain) return Err{RecordError::key()};
  return std::move(*plain);
}

}  // namespace tr::record
