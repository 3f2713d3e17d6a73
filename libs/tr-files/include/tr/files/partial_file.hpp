#pragma once
// A file being received, assembled beside its destination in "{name}.trpart",
// with a chunk log "{name}.trpart.log" recording which chunks are stored under
// which hash. The log's first line is "trpart1 {size} {chunk_size} {mtime_ms}";
// every further line "{index} {hash}" (the last record of an index wins).
//
// The program's working files never take or remove a file it did not make.
// A pair is its own when its log is (the log is made first, header at once,
// so every pair it made carries that mark); where a file of someone else's
// holds one of the two names, the pair goes to the next free place,
// "{name}.trpart2.trpart" and its log, and so on, and is resumed there. A
// name is removed only while it still holds the file the program opened.
//
// Durability order (what lets a resumed part trust every logged chunk): chunk
// bytes are synced before the records describing them are appended, and the
// log is synced before the records count as written. Flushes are batched: at
// 64 MiB of new data or a second after the last one. A flush takes the
// pending records under the mutex and syncs outside it, so lanes go on
// storing chunks meanwhile; the bytes of every record it took were written
// before it took them, so its data sync covers them.
//
// A commit replaces its destination, unless the part says what that
// destination must still be (`replaces`): then the check and the move are
// one step where the file system allows it. Where nothing was there, the
// move refuses to replace anything; where a file was, the two names are
// exchanged and the file moved aside is checked once more, and put back when
// it changed in the instant before. What remains: a write made through a
// descriptor opened earlier, to the old file, between that last check and
// its removal, is lost with it.
//
// Syncs: none when a part is created (a part whose names or header a crash
// loses simply starts over), two per intermediate flush (data, then log; the
// folder once, at the first), and two at commit: the partial file (bytes and
// modification time) before the rename, the folder after the rename and the
// log's removal. The chunk log is not flushed at commit: it is removed there.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/result.hpp"
#include "tr/files/beneath.hpp"
#include "tr/files/chunk_error.hpp"
#include "tr/files/fastcdc.hpp"

namespace tr::files {

inline constexpr std::string_view kPartSuffix = ".trpart";
inline constexpr std::string_view kLogSuffix = ".trpart.log";
inline constexpr std::uint64_t kFlushBytes = 64ull << 20;
// What a transfer that failed for want of space adds to its error: its
// unfinished copy, which held that space (and which no listing shows), was
// removed rather than kept for a resume.
inline constexpr std::string_view kSpaceGivenBack = "; the unfinished copy was removed to give its space back";

struct PartChunkState {
  std::vector<std::optional<std::string>> hashes;
  std::string pending;
  std::uint64_t last_flush_us = 0;
  std::uint64_t unflushed_bytes = 0;
};

// A destination as someone last saw it: a regular file of this size and time
// (and, when known, this identity), or no entry at all.
struct SeenTarget {
  bool exists = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> identity;  // file_identity(); absent: not compared
  bool operator==(const SeenTarget&) const = default;
};

struct PartFile {
  std::string name;
  std::string part_name;
  std::string log_name;
  std::string path_text;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  // Lock order: flush_mu before mu. flush_mu serialises flushes and guards
  // the log descriptor and the flags below; mu guards state and is never
  // held through a sync.
  std::mutex flush_mu;
  std::mutex mu;
  PartChunkState state;
  bool folder_synced = false;     // the part's names are known durable
  bool log_tail_partial = false;  // a failed log write may have cut a line
  UniqueFd log_fd;
  UniqueFd data_fd;
  UniqueFd folder_fd;
  std::uint32_t chunk_size = 0;
  // Set before the commit: what the destination must still be for the commit
  // to replace it. Absent: whatever is there.
  std::optional<SeenTarget> replaces;

  std::uint32_t chunk_count() const;
  std::uint64_t chunk_len(std::uint32_t index) const;
};

using PartPtr = std::shared_ptr<PartFile>;

// Opens or resumes. `folder` is duplicated; the caller keeps its own. A
// resume reads every logged chunk back and keeps only those whose bytes
// still hash as logged.
FsResult<PartPtr> part_open(int folder, const std::string& name, const std::string& path_text, std::uint64_t size,
                            std::uint32_t chunk_size, std::int64_t mtime_ms, bool delta);
std::vector<std::optional<std::string>> part_have_list(PartFile& part);
tr::base::Result<void, ChunkError> part_put_chunk(PartFile& part, std::uint32_t index, const std::string& hash,
                                                  tr::base::ByteView bytes);
FsResult<void> part_record_chunk(PartFile& part, std::uint32_t index, const std::string& hash, std::uint64_t len);
FsResult<void> part_log_flush(PartFile& part);
// Bad chunk indexes, ascending. A chunk found bad by a full verify is also
// dropped from the chunk log (rewritten atomically), so a later resume
// fetches it again instead of trusting its old record.
FsResult<std::vector<std::uint32_t>> part_verify(PartFile& part, const std::vector<std::string>& expected, bool full);
// What a commit does to a file that holds the destination's name by then
// (when the part says nothing of what it `replaces`): replace it, or keep it
// and fail with an already-exists error, the part left as it was (another
// name can be set and the commit tried again).
enum class CommitMode { Replace, KeepExisting };
// What a commit did: moved the file into place (with this root hash), or,
// when the destination was no longer what `replaces` says, kept the
// destination and dropped the received copy and its log.
struct PartCommit {
  bool placed = false;
  std::string root_hash;  // when placed
};
// Set the modification time, sync, move into place (replacing the
// destination as `replaces` or `mode` allows), remove the log, sync the
// folder.
FsResult<PartCommit> part_commit(PartFile& part, CommitMode mode = CommitMode::Replace);
void part_discard(PartFile& part);

// Root hash: BLAKE3 over the 32-byte chunk digests in index order.
std::string root_hash_of(const std::vector<std::optional<std::string>>& hashes);

// Copies the planned ranges of the existing destination into the part and
// records every fixed-size chunk they fill; returns the bytes copied.
FsResult<std::uint64_t> part_apply_reuse(PartFile& part, const std::vector<CdcCopy>& plan);

// Whole milliseconds since the epoch; 0 before 1970.
std::int64_t mtime_ms_of(const struct stat& st);

// The file (device and inode) and its last change (a rewrite in place with
// its old time put back still moves the change time), hashed so that a peer
// learns nothing but whether two looks saw the same file in the same state.
// 32 lower-case hexadecimal characters.
std::string file_identity(const struct stat& st);

// A commit held to what a look at its destination saw (`st`, from lstat):
// that file, or (null) a free name. Nothing for another kind of entry.
std::optional<SeenTarget> seen_target_of(const struct stat* st);
// Whether a destination (`now`, from lstat; null: no entry) is still what
// `seen` describes.
bool target_as_seen(const SeenTarget& seen, const struct stat* now);

// Removes this program's own partial files (and logs) of the destination
// `name` in `folder`, wherever they were placed; a file of someone else's
// under those names stays.
void part_remove(int folder, const std::string& name);
// The same for a destination given as a path.
void part_remove(const std::string& destination);

}  // namespace tr::files
