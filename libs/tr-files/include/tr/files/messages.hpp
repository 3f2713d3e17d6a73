#pragma once
// The file service's messages: 28 variants, each one JSON object whose key
// "t" names it. Variants 0-15 are requests (client to server), 16-27 replies.
// Chunk bytes never appear here: they ride in the frame's payload (frame.hpp).
//
// Every record lists its fields once, in wire order (fields()); the canonical
// writer, the strict reader and the debug rendering all walk that list, so the
// three can never disagree about a field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::files {

enum class EntryKind { File, Dir, Symlink, Other };
enum class ConflictPolicy { Overwrite, Skip, Rename, NewerOnly };
enum class VerifyMode { Chunks, Full };
enum class ErrorCode { BadRequest, Unauthorized, Forbidden, PathEscape, NotFound, Exists, HashMismatch, Io };

inline constexpr std::uint32_t kProtocolVersion = 1;

// What a peer last saw of an entry: a deletion ("delete") or an upload's
// commit ("putBegin" with expect) acts only on that. `identity` is a
// listing's identity of the file (FileEntry); absent: not compared.
inline constexpr std::string_view kKeptChanged = "kept: it changed since the preview";
struct EntryState {
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> identity;
  static constexpr std::string_view kName = "EntryState";
  template <class F>
  void fields(F&& f) {
    f("kind", kind);
    f("size", size);
    f("mtimeMs", mtime_ms);
    f("identity", identity);
  }
  bool operator==(const EntryState&) const = default;
};

// The destination an upload may replace: this file, or (entry null) no entry
// at all. Anything else found there at the begin or at the commit is kept,
// the upload dropped, and the answer is "error" exists kRemoteChangedInTransfer.
inline constexpr std::string_view kRemoteChangedInTransfer =
    "conflict: the remote copy changed while this file was on its way; it was kept and the upload dropped";
struct PutExpect {
  std::optional<EntryState> entry;
  static constexpr std::string_view kName = "PutExpect";
  template <class F>
  void fields(F&& f) {
    f("entry", entry);
  }
  bool operator==(const PutExpect&) const = default;
};

struct PutSpec {
  std::string root;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::uint32_t chunk_size = 0;
  ConflictPolicy conflict = ConflictPolicy::Overwrite;
  bool delta = false;
  std::optional<PutExpect> expect;  // absent: whatever is there (a peer that sends none)
  static constexpr std::string_view kName = "PutSpec";
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
    f("size", size);
    f("mtimeMs", mtime_ms);
    f("chunkSize", chunk_size);
    f("conflict", conflict);
    f("delta", delta);
    f("expect", expect);
  }
  bool operator==(const PutSpec&) const = default;
};

// `identity`: for a file, its file_identity() (partial_file.hpp) as the
// server saw it; opaque, compared as text. Absent from folders and from older
// servers.
struct FileEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> identity;
  static constexpr std::string_view kName = "FileEntry";
  template <class F>
  void fields(F&& f) {
    f("name", name);
    f("path", path);
    f("kind", kind);
    f("size", size);
    f("mtimeMs", mtime_ms);
    f("identity", identity);
  }
  bool operator==(const FileEntry&) const = default;
};

struct Perms {
  bool read = false;
  bool write = false;
  bool delete_ = false;
  static constexpr std::string_view kName = "Perms";
  template <class F>
  void fields(F&& f) {
    f("read", read);
    f("write", write);
    f("delete", delete_);
  }
  bool operator==(const Perms&) const = default;
};

struct RootInfo {
  std::string id;
  std::string label;
  bool writable = false;
  static constexpr std::string_view kName = "RootInfo";
  template <class F>
  void fields(F&& f) {
    f("id", id);
    f("label", label);
    f("writable", writable);
  }
  bool operator==(const RootInfo&) const = default;
};

struct CdcParams {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;
  static constexpr std::string_view kName = "CdcParams";
  template <class F>
  void fields(F&& f) {
    f("min", min);
    f("avg", avg);
    f("max", max);
  }
  bool operator==(const CdcParams&) const = default;
};

struct CdcChunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string hash;
  static constexpr std::string_view kName = "CdcChunk";
  template <class F>
  void fields(F&& f) {
    f("offset", offset);
    f("length", length);
    f("hash", hash);
  }
  bool operator==(const CdcChunk&) const = default;
};

#define TR_FILES_MSG(Type, tag)                    \
  static constexpr std::string_view kName = #Type; \
  static constexpr std::string_view kTag = tag;    \
  bool operator==(const Type&) const = default;

// Requests.
struct Hello {
  std::uint32_t version = kProtocolVersion;
  std::string token;
  TR_FILES_MSG(Hello, "hello")
  template <class F>
  void fields(F&& f) {
    f("version", version);
    f("token", token);
  }
};
struct Roots {
  TR_FILES_MSG(Roots, "roots")
  template <class F>
  void fields(F&&) {}
};
struct List {
  std::string root, path;
  TR_FILES_MSG(List, "list")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
  }
};
struct Tree {
  std::string root, path;
  std::uint32_t max_entries = 0;
  TR_FILES_MSG(Tree, "tree")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
    f("max_entries", max_entries);
  }
};
struct Stat {
  std::string root, path;
  TR_FILES_MSG(Stat, "stat")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
  }
};
struct Mkdir {
  std::string root, path;
  TR_FILES_MSG(Mkdir, "mkdir")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
  }
};
struct Rename {
  std::string root, from, to;
  TR_FILES_MSG(Rename, "rename")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("from", from);
    f("to", to);
  }
};
struct Delete {
  std::string root, path;
  bool recursive = false;
  std::optional<EntryState> expect;  // absent: whatever is there
  TR_FILES_MSG(Delete, "delete")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
    f("recursive", recursive);
    f("expect", expect);
  }
};
struct Search {
  std::string root, path, query;
  std::uint32_t max_results = 0;
  TR_FILES_MSG(Search, "search")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
    f("query", query);
    f("max_results", max_results);
  }
};
struct PutBegin {
  PutSpec spec;
  TR_FILES_MSG(PutBegin, "putBegin")
  template <class F>
  void fields(F&& f) {
    f("spec", spec);
  }
};
struct PutChunk {
  std::string upload_id;
  std::uint32_t index = 0;
  std::string hash;
  TR_FILES_MSG(PutChunk, "putChunk")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
    f("index", index);
    f("hash", hash);
  }
};
struct PutCommit {
  std::string upload_id;
  VerifyMode verify = VerifyMode::Chunks;
  std::vector<std::string> hashes;
  TR_FILES_MSG(PutCommit, "putCommit")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
    f("verify", verify);
    f("hashes", hashes);
  }
};
struct PutAbort {
  std::string upload_id;
  TR_FILES_MSG(PutAbort, "putAbort")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
  }
};
struct PutFlush {
  std::string upload_id;
  TR_FILES_MSG(PutFlush, "putFlush")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
  }
};
struct CdcOffer {
  std::string upload_id;
  CdcParams params;
  std::vector<CdcChunk> chunks;
  TR_FILES_MSG(CdcOffer, "cdcOffer")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
    f("params", params);
    f("chunks", chunks);
  }
};
struct GetChunk {
  std::string root, path;
  std::uint32_t index = 0;
  std::uint32_t chunk_size = 0;
  std::optional<std::string> have;
  TR_FILES_MSG(GetChunk, "getChunk")
  template <class F>
  void fields(F&& f) {
    f("root", root);
    f("path", path);
    f("index", index);
    f("chunk_size", chunk_size);
    f("have", have);
  }
};

// Replies.
struct HelloOk {
  std::uint32_t version = kProtocolVersion;
  Perms perms;
  std::vector<RootInfo> roots;
  TR_FILES_MSG(HelloOk, "helloOk")
  template <class F>
  void fields(F&& f) {
    f("version", version);
    f("perms", perms);
    f("roots", roots);
  }
};
struct RootsOk {
  std::vector<RootInfo> roots;
  TR_FILES_MSG(RootsOk, "rootsOk")
  template <class F>
  void fields(F&& f) {
    f("roots", roots);
  }
};
// `unreadable`: of a walk ("tree", "search"), the folders it found but could
// not read (paths as in the entries), so that what they hold is known to be
// unknown; they also make the listing truncated. Absent from "list" and from
// older servers.
struct Entries {
  std::vector<FileEntry> entries;
  bool truncated = false;
  std::optional<std::vector<std::string>> unreadable;
  TR_FILES_MSG(Entries, "entries")
  template <class F>
  void fields(F&& f) {
    f("entries", entries);
    f("truncated", truncated);
    f("unreadable", unreadable);
  }
};
struct StatOk {
  std::optional<FileEntry> entry;
  TR_FILES_MSG(StatOk, "statOk")
  template <class F>
  void fields(F&& f) {
    f("entry", entry);
  }
};
struct Ok {
  TR_FILES_MSG(Ok, "ok")
  template <class F>
  void fields(F&&) {}
};
struct PutReady {
  std::string upload_id, path;
  std::vector<std::optional<std::string>> have;
  bool skipped = false;
  TR_FILES_MSG(PutReady, "putReady")
  template <class F>
  void fields(F&& f) {
    f("upload_id", upload_id);
    f("path", path);
    f("have", have);
    f("skipped", skipped);
  }
};
struct CdcHave {
  std::vector<std::optional<std::string>> have;
  std::uint64_t reused = 0;
  TR_FILES_MSG(CdcHave, "cdcHave")
  template <class F>
  void fields(F&& f) {
    f("have", have);
    f("reused", reused);
  }
};
struct ChunkAck {
  std::uint32_t index = 0;
  TR_FILES_MSG(ChunkAck, "chunkAck")
  template <class F>
  void fields(F&& f) {
    f("index", index);
  }
};
struct Committed {
  std::string path;
  std::vector<std::uint32_t> bad;
  std::string root_hash;
  TR_FILES_MSG(Committed, "committed")
  template <class F>
  void fields(F&& f) {
    f("path", path);
    f("bad", bad);
    f("root_hash", root_hash);
  }
};
// `identity` names the file a chunk was read from (not its name: the file
// itself, and its last change), so that a download notices a file replaced
// by another of the same size and time; opaque, compared as text.
struct ChunkData {
  std::uint32_t index = 0;
  std::string hash;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> identity;
  TR_FILES_MSG(ChunkData, "chunkData")
  template <class F>
  void fields(F&& f) {
    f("index", index);
    f("hash", hash);
    f("size", size);
    f("mtime_ms", mtime_ms);
    f("identity", identity);
  }
};
struct ChunkSame {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::string> identity;
  TR_FILES_MSG(ChunkSame, "chunkSame")
  template <class F>
  void fields(F&& f) {
    f("index", index);
    f("size", size);
    f("mtime_ms", mtime_ms);
    f("identity", identity);
  }
};
struct Error {
  ErrorCode code = ErrorCode::Io;
  std::string message;
  TR_FILES_MSG(Error, "error")
  template <class F>
  void fields(F&& f) {
    f("code", code);
    f("message", message);
  }
};

#undef TR_FILES_MSG

// Variant order is the discriminant order.
using Msg = std::variant<Hello, Roots, List, Tree, Stat, Mkdir, Rename, Delete, Search, PutBegin, PutChunk, PutCommit,
                         PutAbort, PutFlush, CdcOffer, GetChunk, HelloOk, RootsOk, Entries, StatOk, Ok, PutReady,
                         CdcHave, ChunkAck, Committed, ChunkData, ChunkSame, Error>;

inline bool is_request(const Msg& m) { return m.index() <= 15; }

// The 28 tags in discriminant order.
std::string_view msg_tag(const Msg& m);

// The canonical compact JSON text: "t" first, fields in table order, no blanks.
std::string write_msg(const Msg& m);
// Appends the canonical text to `out` (reusing its capacity).
void write_msg_into(const Msg& m, std::string& out);
// The canonical text's length in bytes, counted without writing it.
std::size_t msg_json_size(const Msg& m);
// The same for one entry of a listing.
std::size_t json_size(const FileEntry& e);

struct MsgReadError {
  std::string text;
  const std::string& message() const { return text; }
};
// Strict reading of one JSON text (nesting at most 127 levels, only JSON
// white space after the value).
tr::base::Result<Msg, MsgReadError> read_msg(std::string_view json_text);

// The one-line debug rendering used by the trace: `PutChunk { upload_id: "..",
// index: 3, hash: ".." }`.
std::string msg_debug_fmt(const Msg& m);

// The first n characters (Unicode scalar values) of a UTF-8 text.
std::string take_chars(std::string_view text, std::size_t n);

// Wire and trace names of the enumerations.
std::string_view wire_name(EntryKind v);
std::string_view wire_name(ConflictPolicy v);
std::string_view wire_name(VerifyMode v);
std::string_view wire_name(ErrorCode v);

inline Error error_reply(ErrorCode code, std::string message) { return Error{code, std::move(message)}; }

}  // namespace tr::files
