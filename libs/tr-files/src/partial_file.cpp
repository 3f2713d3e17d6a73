#include "tr/files/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tr/base/blake3.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/utf8.hpp"

namespace tr::files {
namespace {

using tr::base::Err;

constexpr std::uint64_t kFlushIntervalUs = 1'000'000;

// A buffered write holds the file's inode lock for its whole length: lanes
// that store chunks of one part write in pieces, so that one lane preempted
// in the middle of a 4 MiB copy does not hold up all the others.
constexpr std::size_t kWritePiece = 256 * 1024;

FsResult<void> pwrite_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, std::min(n, kWritePiece), static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err{errno_error(errno)};
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return {};
}

FsResult<void> pread_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Err{errno_error(errno)};
    }
    if (r == 0) return Err{FileIoError{IoKind::UnexpectedEof, "unexpected end of file"}};
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return {};
}

std::string header_line(std::uint64_t size, std::uint32_t chunk_size, std::int64_t mtime_ms) {
  return "trpart1 " + std::to_string(size) + " " + std::to_string(chunk_size) + " " + std::to_string(mtime_ms);
}

FsResult<void> write_all(int fd, const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err{errno_error(errno)};
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// What one name of a partial pair holds: nothing, a plain file (regular,
// one link; opened for reading and writing), or anything else.
struct Probe {
  enum class Kind { Absent, Plain, Other } kind = Kind::Absent;
  UniqueFd fd;
};

FsResult<Probe> probe(int folder, const std::string& name, int extra) {
  int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | extra);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Probe{};
    // A link, a folder, a socket, or a file this program may not write: not
    // one of its own working files.
    if (e == ELOOP || e == EISDIR || e == ENXIO || e == EACCES || e == EPERM || e == ETXTBSY)
      return Probe{Probe::Kind::Other, {}};
    return Err{errno_error(e)};
  }
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err{errno_error(errno)};
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Probe{Probe::Kind::Other, {}};
  return Probe{Probe::Kind::Plain, std::move(f)};
}

// A chunk log this program wrote: it starts with the format's header word.
bool log_is_own(int fd) {
  constexpr std::string_view kWord = "trpart1 ";
  char head[8];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(kWord.size()) && std::string_view(head, kWord.size()) == kWord;
}

// The names of one place a destination's partial pair may take: the format's
// "{name}.trpart" and "{name}.trpart.log" first; where a file this program
// did not make holds one of those, "{name}.trpart{n}.trpart" and its log for
// n = 2, 3, ... (names that still end as the working files do, so every
// listing passes them over and no peer can address them).
constexpr int kPairPlaces = 64;
struct PairNames {
  std::string part, log;
};
PairNames pair_names(const std::string& name, int place) {
  const std::string stem = place == 1 ? name : name + std::string(kPartSuffix) + std::to_string(place);
  return {stem + std::string(kPartSuffix), stem + std::string(kLogSuffix)};
}

// One place as it is found. The pair is the program's own when its log is
// (whether or not the partial file is still there); free when both names
// are; anything else belongs to someone else and is left as it is.
struct PairPlace {
  enum class Held { Free, Own, Other } held = Held::Free;
  PairNames names;
  Probe data, log;
};

FsResult<PairPlace> look_at_place(int folder, const std::string& name, int place) {
  PairPlace out;
  out.names = pair_names(name, place);
  auto log = probe(folder, out.names.log, O_APPEND);
  if (!log) return Err{std::move(log).error()};
  auto data = probe(folder, out.names.part, 0);
  if (!data) return Err{std::move(data).error()};
  out.log = std::move(*log);
  out.data = std::move(*data);
  using K = Probe::Kind;
  if (out.log.kind == K::Absent && out.data.kind == K::Absent)
    out.held = PairPlace::Held::Free;
  else if (out.log.kind == K::Plain && out.data.kind != K::Other && log_is_own(out.log.fd.get()))
    out.held = PairPlace::Held::Own;
  else
    out.held = PairPlace::Held::Other;
  return out;
}

// Walks the places of a destination's pair in order: every place up to the
// first free one, and on from there while places are taken (an own pair left
// beyond a name that was taken then and is free now is still found). `visit`
// returns true to stop.
template <class Visit>
FsResult<void> walk_places(int folder, const std::string& name, Visit visit) {
  bool past_free = false;
  for (int place = 1; place <= kPairPlaces; ++place) {
    auto look = look_at_place(folder, name, place);
    if (!look) return Err{std::move(look).error()};
    const bool free = look->held == PairPlace::Held::Free;
    if (visit(*look, place)) return {};
    if (free && past_free) return {};
    past_free = past_free || free;
  }
  return {};
}

// Removes a name only while it still holds the file `fd` has open.
void unlink_if_same(int folder, const std::string& name, int fd) {
  struct stat mine {};
  struct stat now {};
  if (fd < 0 || ::fstat(fd, &mine) != 0) return;
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) (void)::unlinkat(folder, name.c_str(), 0);
}

// Makes a new pair at a free place: the log first, its header at once (the
// mark of a pair this program made), then the partial file. Nothing when a
// name was taken meanwhile (the place is left as it was found).
FsResult<std::optional<std::pair<UniqueFd, UniqueFd>>> create_pair(int folder, const PairNames& names,
                                                                   const std::string& header) {
  constexpr int kNew = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int lf = ::openat(folder, names.log.c_str(), kNew | O_APPEND, 0666);
  if (lf < 0) {
    if (errno == EEXIST) return std::optional<std::pair<UniqueFd, UniqueFd>>();
    return Err{errno_error(errno)};
  }
  UniqueFd log(lf);
  if (auto wrote = write_all(lf, header + "\n"); !wrote) {
    unlink_if_same(folder, names.log, lf);
    return Err{wrote.error()};
  }
  int df = ::openat(folder, names.part.c_str(), kNew, 0666);
  if (df < 0) {
    const int e = errno;
    unlink_if_same(folder, names.log, lf);
    if (e == EEXIST) return std::optional<std::pair<UniqueFd, UniqueFd>>();
    return Err{errno_error(e)};
  }
  return std::optional<std::pair<UniqueFd, UniqueFd>>(std::pair{UniqueFd(df), std::move(log)});
}

// Makes the pending records durable: data, then the records, then the log.
// Caller holds flush_mu and not mu. The records are taken under mu and the
// syncs run without it; a failure puts them back in front of whatever was
// recorded meanwhile, for the next flush.
FsResult<void> flush_pending(PartFile& p) {
  std::string batch;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(p.mu);
    if (p.state.pending.empty()) return {};
    batch.swap(p.state.pending);
    bytes = std::exchange(p.state.unflushed_bytes, 0);
    p.state.last_flush_us = tr::base::monotonic_us();
  }
  auto put_back = [&] {
    std::lock_guard lock(p.mu);
    p.state.pending.insert(0, batch);
    p.state.unflushed_bytes += bytes;
  };
  if (auto r = datasync_fd(p.data_fd.get()); !r) {
    put_back();
    return r;
  }
  // After a failed write the log may end inside a line: start on a fresh one
  // so the next record cannot merge with the cut one (an empty line is ignored).
  std::string text = p.log_tail_partial ? "\n" + batch : batch;
  if (auto r = write_all(p.log_fd.get(), text); !r) {
    p.log_tail_partial = true;
    put_back();
    return r;
  }
  p.log_tail_partial = false;
  if (auto r = datasync_fd(p.log_fd.get()); !r) {
    put_back();
    return r;
  }
  if (!p.folder_synced) {
    // The names of a new part, so that a crash keeps what the log now holds.
    if (auto r = sync_fd(p.folder_fd.get()); !r) return r;
    p.folder_synced = true;
  }
  return {};
}

void parse_log(PartFile& p, const std::string& text) {
  std::size_t pos = text.find('\n');
  std::size_t count = p.state.hashes.size();
  while (pos != std::string::npos && pos < text.size()) {
    std::size_t end = text.find('\n', pos + 1);
    std::string_view line(text.data() + pos + 1, (end == std::string::npos ? text.size() : end) - pos - 1);
    pos = end;
    // Two words separated by white space.
    auto skip_ws = [&](std::size_t i) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      return i;
    };
    auto word_end = [&](std::size_t i) {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      return i;
    };
    std::size_t a = skip_ws(0), ae = word_end(a), b = skip_ws(ae), be = word_end(b);
    std::string_view w1 = line.substr(a, ae - a), w2 = line.substr(b, be - b);
    if (w1.empty() || w2.size() != 64) continue;
    if (w1[0] == '+') w1.remove_prefix(1);
    std::uint64_t idx = 0;
    auto r = std::from_chars(w1.data(), w1.data() + w1.size(), idx);
    if (r.ec != std::errc() || r.ptr != w1.data() + w1.size() || idx >= count) continue;
    p.state.hashes[idx] = std::string(w2);
  }
}

// The log only says what was stored; the partial file may since have been
// cut, zeroed or changed. A resumed part keeps a logged chunk only when its
// bytes still hash to the logged value, so a resume never builds on bytes it
// did not check (the others are fetched again).
FsResult<void> drop_unproven_chunks(PartFile& p) {
  tr::base::Bytes buf;
  for (std::uint32_t i = 0; i < p.chunk_count(); ++i) {
    auto& logged = p.state.hashes[i];
    if (!logged) continue;
    buf.resize(p.chunk_len(i));
    if (auto r = pread_all(p.data_fd.get(), buf.data(), buf.size(), std::uint64_t{i} * p.chunk_size); !r) {
      if (r.error().kind != IoKind::UnexpectedEof) return r;
      logged.reset();
      continue;
    }
    if (tr::base::blake3_hex(buf) != *logged) logged.reset();
  }
  return {};
}

FsResult<void> seed_from_target(PartFile& p) {
  int fd = ::openat(p.folder_fd.get(), p.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  UniqueFd src(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto existing = static_cast<std::uint64_t>(st.st_size);
  tr::base::Bytes buf(p.chunk_size);
  for (std::uint32_t i = 0; i < p.chunk_count(); ++i) {
    std::uint64_t off = std::uint64_t{i} * p.chunk_size, len = p.chunk_len(i);
    {
      std::lock_guard lock(p.mu);
      if (p.state.hashes[i]) continue;
    }
    if (off + len > existing) break;
    if (auto r = pread_all(fd, buf.data(), len, off); !r) return r;
    if (auto r = pwrite_all(p.data_fd.get(), buf.data(), len, off); !r) return r;
    std::string h = tr::base::blake3_hex(tr::base::ByteView(buf).first(len));
    if (auto r = part_record_chunk(p, i, h, len); !r) return r;
  }
  return part_log_flush(p);
}

}  // namespace

std::uint32_t PartFile::chunk_count() const { return static_cast<std::uint32_t>((size + chunk_size - 1) / chunk_size); }

std::uint64_t PartFile::chunk_len(std::uint32_t index) const {
  std::uint64_t off = std::uint64_t{index} * chunk_size;
  return std::min<std::uint64_t>(chunk_size, size - off);
}

std::int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string file_identity(const struct stat& st) {
  const std::int64_t fields[] = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                 static_cast<std::int64_t>(st.st_ctim.tv_sec),
                                 static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  return tr::base::blake3_hex(tr::base::ByteView(reinterpret_cast<const std::uint8_t*>(fields), sizeof fields))
      .substr(0, 32);
}

bool target_as_seen(const SeenTarget& seen, const struct stat* now) {
  if (!seen.exists) return now == nullptr;
  return now && S_ISREG(now->st_mode) && static_cast<std::uint64_t>(now->st_size) == seen.size &&
         mtime_ms_of(*now) == seen.mtime_ms && (!seen.identity || *seen.identity == file_identity(*now));
}

std::optional<SeenTarget> seen_target_of(const struct stat* st) {
  if (!st) return SeenTarget{};
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  return SeenTarget{true, static_cast<std::uint64_t>(st->st_size), mtime_ms_of(*st), file_identity(*st)};
}

FsResult<PartPtr> part_open(int folder, const std::string& name, const std::string& path_text, std::uint64_t size,
                            std::uint32_t chunk_size, std::int64_t mtime_ms, bool delta) {
  auto p = std::make_shared<PartFile>();
  p->name = name;
  p->path_text = path_text;
  p->size = size;
  p->mtime_ms = mtime_ms;
  p->chunk_size = chunk_size;
  p->state.hashes.assign(p->chunk_count(), std::nullopt);
  int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Err{errno_error(errno)};
  p->folder_fd.reset(dup);

  const std::string header = header_line(size, chunk_size, mtime_ms);
  // The pair's place: the first that holds this program's own pair (resumed
  // there, or started over when it is of another version), else the first
  // free one. Files of someone else's under these names are never taken.
  std::optional<PairPlace> own;
  std::optional<PairNames> free_place;
  auto walked = walk_places(folder, name, [&](PairPlace& look, int) {
    if (look.held == PairPlace::Held::Own) {
      own = std::move(look);
      return true;
    }
    if (look.held == PairPlace::Held::Free && !free_place) free_place = look.names;
    return false;
  });
  if (!walked) return Err{std::move(walked).error()};
  bool data_existed = false;
  bool log_created = false;
  if (own) {
    p->part_name = own->names.part;
    p->log_name = own->names.log;
    p->log_fd = std::move(own->log.fd);
    if (own->data.kind == Probe::Kind::Plain) {
      p->data_fd = std::move(own->data.fd);
      data_existed = true;
    } else {
      int df = ::openat(folder, p->part_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (df < 0) return Err{errno_error(errno)};
      p->data_fd.reset(df);
    }
  } else if (free_place) {
    auto made = create_pair(folder, *free_place, header);
    if (!made) return Err{std::move(made).error()};
    if (!*made)
      return Err{FileIoError(IoKind::AlreadyExists, "another file took the name of the partial file", EEXIST)};
    p->part_name = free_place->part;
    p->log_name = free_place->log;
    p->data_fd = std::move((*made)->first);
    p->log_fd = std::move((*made)->second);
    log_created = true;
  } else {
    return Err{FileIoError(IoKind::AlreadyExists, "no free name for the partial file of " + name, EEXIST)};
  }
  // A part that cannot be opened leaves nothing of itself: the files this
  // call created go again (those of an earlier attempt stay for its resume).
  auto fail = [&](FileIoError e) -> FsResult<PartPtr> {
    if (!data_existed) unlink_if_same(folder, p->part_name, p->data_fd.get());
    if (log_created) unlink_if_same(folder, p->log_name, p->log_fd.get());
    return Err{std::move(e)};
  };

  std::string text;
  if (!log_created) {
    char buf[65536];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(p->log_fd.get(), buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_error(errno));
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    text = tr::base::utf8_lossy(text);
  }
  bool resumed = false;
  if (data_existed) {
    std::string_view first(text);
    first = first.substr(0, first.find('\n'));
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first == header) {
      resumed = true;
      parse_log(*p, text);
    }
  }
  struct stat st {};
  if (::fstat(p->data_fd.get(), &st) != 0) return fail(errno_error(errno));
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    while (::ftruncate(p->data_fd.get(), static_cast<off_t>(size)) != 0)
      if (errno != EINTR) return fail(errno_error(errno));
  }
  if (!resumed && !log_created) {
    while (::ftruncate(p->log_fd.get(), 0) != 0)
      if (errno != EINTR) return fail(errno_error(errno));
    std::string line = header + "\n";
    if (auto r = pwrite_all(p->log_fd.get(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), 0); !r)
      return fail(std::move(r).error());
    // An old log cut short here must not come back after a crash with the new
    // header over its old records. (A log made just now needs no sync: lost,
    // it only starts the part over, and its first flush syncs it whole.)
    if (auto r = datasync_fd(p->log_fd.get()); !r) return fail(std::move(r).error());
  }
  if (resumed) {
    if (auto r = drop_unproven_chunks(*p); !r) return fail(std::move(r).error());
  }
  p->state.last_flush_us = tr::base::monotonic_us();
  if (delta) {
    if (auto r = seed_from_target(*p); !r) return fail(std::move(r).error());
  }
  return p;
}

std::vector<std::optional<std::string>> part_have_list(PartFile& part) {
  std::lock_guard lock(part.mu);
  return part.state.hashes;
}

tr::base::Result<void, ChunkError> part_put_chunk(PartFile& part, std::uint32_t index, const std::string& hash,
                                                  tr::base::ByteView bytes) {
  std::uint32_t count;
  {
    std::lock_guard lock(part.mu);
    count = static_cast<std::uint32_t>(part.state.hashes.size());
  }
  if (index >= count || bytes.size() != part.chunk_len(index)) return Err{ChunkError::out_of_range(index)};
  {
    std::lock_guard lock(part.mu);
    if (part.state.hashes[index] && *part.state.hashes[index] == hash) return {};
  }
  if (tr::base::blake3_hex(bytes) != hash) return Err{ChunkError::hash_mismatch(index)};
  if (auto r = pwrite_all(part.data_fd.get(), bytes.data(), bytes.size(), std::uint64_t{index} * part.chunk_size); !r)
    return Err{ChunkError::io_failure(std::move(r).error())};
  // Start writing the chunk out now, so that the next flush's data sync finds
  // little left to write (a hint: its result does not matter).
  (void)::sync_file_range(part.data_fd.get(), static_cast<off_t>(std::uint64_t{index} * part.chunk_size),
                          static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  if (auto r = part_record_chunk(part, index, hash, bytes.size()); !r)
    return Err{ChunkError::io_failure(std::move(r).error())};
  return {};
}

FsResult<void> part_record_chunk(PartFile& part, std::uint32_t index, const std::string& hash, std::uint64_t len) {
  {
    std::lock_guard lock(part.mu);
    auto& st = part.state;
    if (index >= st.hashes.size()) return Err{ChunkError::out_of_range(index).to_io()};
    st.pending += std::to_string(index);
    st.pending += ' ';
    st.pending += hash;
    st.pending += '\n';
    st.hashes[index] = hash;
    st.unflushed_bytes += len;
    if (st.unflushed_bytes < kFlushBytes && tr::base::monotonic_us() - st.last_flush_us < kFlushIntervalUs) return {};
  }
  // A flush already running leaves these records to the next one: the
  // recorder goes on storing instead of queueing behind it.
  std::unique_lock flushing(part.flush_mu, std::try_to_lock);
  if (!flushing.owns_lock()) return {};
  return flush_pending(part);
}

FsResult<void> part_log_flush(PartFile& part) {
  std::lock_guard flushing(part.flush_mu);
  return flush_pending(part);
}

FsResult<std::vector<std::uint32_t>> part_verify(PartFile& part, const std::vector<std::string>& expected, bool full) {
  std::vector<std::optional<std::string>> hashes = part_have_list(part);
  std::vector<std::uint32_t> bad;
  if (hashes.size() != expected.size()) {
    for (std::size_t i = 0; i < std::max(hashes.size(), expected.size()); ++i)
      bad.push_back(static_cast<std::uint32_t>(i));
    return bad;
  }
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (!hashes[i] || *hashes[i] != expected[i]) bad.push_back(static_cast<std::uint32_t>(i));
  if (!bad.empty() || !full) return bad;

  tr::base::Bytes buf;
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    buf.resize(part.chunk_len(i));
    auto r = pread_all(part.data_fd.get(), buf.data(), buf.size(), std::uint64_t{i} * part.chunk_size);
    if (!r || tr::base::blake3_hex(buf) != expected[i]) bad.push_back(i);
  }
  if (bad.empty()) return bad;

  // Forget the bad chunks in memory and in the log: rewrite it from the
  // current hash list (beside it, synced, then renamed over it).
  // Rare (a full verify found damage): the mutex is held through the syncs
  // so that no record joins the list between the data sync and the rewrite.
  std::lock_guard flushing(part.flush_mu);
  std::lock_guard lock(part.mu);
  for (auto i : bad) part.state.hashes[i].reset();
  if (auto r = datasync_fd(part.data_fd.get()); !r) return Err{std::move(r).error()};
  std::string text = header_line(part.size, part.chunk_size, part.mtime_ms) + "\n";
  for (std::size_t i = 0; i < part.state.hashes.size(); ++i)
    if (part.state.hashes[i]) text += std::to_string(i) + " " + *part.state.hashes[i] + "\n";
  const int dir = part.folder_fd.get();
  std::string tmp = part.log_name + ".tmp";
  constexpr int kNew = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND;
  int fd = ::openat(dir, tmp.c_str(), kNew, 0666);
  if (fd < 0 && errno == EEXIST) {
    // A rewrite of this program's that a crash cut short goes; a file of
    // someone else's under that name stays, and the log keeps its records
    // (a resume checks every logged chunk's bytes again anyway).
    auto held = probe(dir, tmp, 0);
    if (!held || held->kind != Probe::Kind::Plain || !log_is_own(held->fd.get())) return bad;
    unlink_if_same(dir, tmp, held->fd.get());
    fd = ::openat(dir, tmp.c_str(), kNew, 0666);
  }
  if (fd < 0) return Err{errno_error(errno)};
  UniqueFd nf(fd);
  if (auto r = pwrite_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0); !r)
    return Err{std::move(r).error()};
  if (auto r = sync_fd(fd); !r) return Err{std::move(r).error()};
  if (::renameat(part.folder_fd.get(), tmp.c_str(), part.folder_fd.get(), part.log_name.c_str()) != 0)
    return Err{errno_error(errno)};
  (void)sync_fd(part.folder_fd.get());
  part.log_fd = std::move(nf);
  part.log_tail_partial = false;
  part.state.pending.clear();
  part.state.unflushed_bytes = 0;
  return bad;
}

std::string root_hash_of(const std::vector<std::optional<std::string>>& hashes) {
  tr::base::Blake3 h;
  for (const auto& x : hashes) {
    std::uint8_t d[32];
    if (x && x->size() == 64 && tr::base::from_hex_exact(*x, d)) h.update(d);
  }
  return tr::base::to_hex(h.finalize());
}

namespace {

// Moves the part to its name; KeepExisting never replaces what holds it.
int move_into_place(const PartFile& part, CommitMode mode) {
  const int folder = part.folder_fd.get();
  if (mode == CommitMode::Replace) return ::renameat(folder, part.part_name.c_str(), folder, part.name.c_str());
  if (::renameat2(folder, part.part_name.c_str(), folder, part.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(folder, part.part_name.c_str(), folder, part.name.c_str(), 0) != 0) return -1;
  (void)::unlinkat(folder, part.part_name.c_str(), 0);
  return 0;
}

// The same file, untouched in between (an exchange of names moves the change
// time, so that is not compared).
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Moves the part over its destination only while the destination is what
// `seen` describes; false (the part still under its own name) when it is not.
FsResult<bool> place_checked(PartFile& part, const SeenTarget& seen) {
  const int dir = part.folder_fd.get();
  const char* part_name = part.part_name.c_str();
  const char* name = part.name.c_str();
  struct stat before {};
  const bool exists = ::fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Err{errno_error(errno)};
  if (!target_as_seen(seen, exists ? &before : nullptr)) return false;
  if (!seen.exists) {
    // Whatever appeared since the look above is never replaced.
    if (::renameat2(dir, part_name, dir, name, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL) return Err{errno_error(errno)};
    // A file system without that flag: a new link refuses a taken name too.
    if (::linkat(dir, part_name, dir, name, 0) != 0) {
      if (errno == EEXIST) return false;
      return Err{errno_error(errno)};
    }
    (void)::unlinkat(dir, part_name, 0);
    return true;
  }
  if (::renameat2(dir, part_name, dir, name, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return Err{errno_error(errno)};
    // A file system that cannot exchange: the move follows the look at once.
    if (::renameat(dir, part_name, dir, name) != 0) return Err{errno_error(errno)};
    return true;
  }
  struct stat aside {};
  if (::fstatat(dir, part_name, &aside, AT_SYMLINK_NOFOLLOW) != 0 || same_file_state(aside, before)) {
    (void)::unlinkat(dir, part_name, 0);  // the file replaced, as seen
    return true;
  }
  // Changed in the instant between the look and the exchange: back it goes.
  if (::renameat2(dir, part_name, dir, name, RENAME_EXCHANGE) != 0) return Err{errno_error(errno)};
  return false;
}

}  // namespace

FsResult<PartCommit> part_commit(PartFile& part, CommitMode mode) {
  std::lock_guard flushing(part.flush_mu);
  auto hashes = part_have_list(part);
  struct stat st {};
  const bool own = ::fstat(part.data_fd.get(), &st) == 0;
  if (own && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // Set before the sync, so that one sync makes bytes and time durable.
    std::int64_t ms = std::max<std::int64_t>(0, part.mtime_ms);
    timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000}};
    (void)::futimens(part.data_fd.get(), ts);
  }
  if (auto r = sync_fd(part.data_fd.get()); !r) return Err{std::move(r).error()};
  FsResult<bool> placed = true;
  if (part.replaces) {
    placed = place_checked(part, *part.replaces);
  } else if (move_into_place(part, mode) != 0) {
    placed = Err{errno_error(errno)};
  }
  if (!placed) {
    // The part stays for a later resume: keep what it holds.
    (void)flush_pending(part);
    return Err{std::move(placed).error()};
  }
  const UniqueFd log = std::move(part.log_fd);
  if (!*placed) {
    // The destination is someone's newer work: it stays, the received copy
    // goes (only if the name still holds that copy).
    unlink_if_same(part.folder_fd.get(), part.part_name, part.data_fd.get());
    part.data_fd.reset();
    unlink_if_same(part.folder_fd.get(), part.log_name, log.get());
    return PartCommit{};
  }
  part.data_fd.reset();
  unlink_if_same(part.folder_fd.get(), part.log_name, log.get());
  // The new name (and the log's removal) must survive a crash before the
  // file counts as committed.
  if (auto r = sync_fd(part.folder_fd.get()); !r) return Err{std::move(r).error()};
  return PartCommit{true, root_hash_of(hashes)};
}

void part_discard(PartFile& part) {
  unlink_if_same(part.folder_fd.get(), part.part_name, part.data_fd.get());
  unlink_if_same(part.folder_fd.get(), part.log_name, part.log_fd.get());
}

void part_remove(int folder, const std::string& name) {
  (void)walk_places(folder, name, [&](PairPlace& look, int) {
    if (look.held != PairPlace::Held::Own) return false;
    // The partial file first: a log left alone by a crash between the two
    // still marks the place as this program's.
    if (look.data.kind == Probe::Kind::Plain) unlink_if_same(folder, look.names.part, look.data.fd.get());
    unlink_if_same(folder, look.names.log, look.log.fd.get());
    return false;
  });
}

void part_remove(const std::string& destination) {
  const std::filesystem::path dest(destination);
  const std::filesystem::path parent = dest.parent_path();
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  part_remove(folder.get(), dest.filename().string());
}

FsResult<std::uint64_t> part_apply_reuse(PartFile& part, const std::vector<CdcCopy>& plan) {
  if (plan.empty()) return std::uint64_t{0};
  int fd = ::openat(part.folder_fd.get(), part.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::uint64_t{0};
  UniqueFd src(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::uint64_t{0};
  auto existing = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::uint64_t> covered(part.chunk_count(), 0);
  std::uint64_t copied = 0;
  tr::base::Bytes buf;
  for (const auto& c : plan) {
    if (c.source_offset + c.length > existing || c.dest_offset + c.length > part.size) continue;
    buf.resize(c.length);
    if (auto r = pread_all(fd, buf.data(), c.length, c.source_offset); !r) return Err{std::move(r).error()};
    if (auto r = pwrite_all(part.data_fd.get(), buf.data(), c.length, c.dest_offset); !r)
      return Err{std::move(r).error()};
    copied += c.length;
    std::uint64_t at = c.dest_offset, end = c.dest_offset + c.length;
    while (at < end) {
      auto i = static_cast<std::uint32_t>(at / part.chunk_size);
      std::uint64_t chunk_end = std::min<std::uint64_t>((std::uint64_t{i} + 1) * part.chunk_size, part.size);
      std::uint64_t upto = std::min(end, chunk_end);
      covered[i] += upto - at;
      at = upto;
    }
  }
  for (std::uint32_t i = 0; i < covered.size(); ++i) {
    if (covered[i] < part.chunk_len(i)) continue;
    buf.resize(part.chunk_len(i));
    if (auto r = pread_all(part.data_fd.get(), buf.data(), buf.size(), std::uint64_t{i} * part.chunk_size); !r)
      return Err{std::move(r).error()};
    if (auto r = part_record_chunk(part, i, tr::base::blake3_hex(buf), buf.size()); !r)
      return Err{std::move(r).error()};
  }
  if (auto r = part_log_flush(part); !r) return Err{std::move(r).error()};
  return copied;
}

}  // namespace tr::files
