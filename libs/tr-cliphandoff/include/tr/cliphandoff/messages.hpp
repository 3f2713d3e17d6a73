#pragma once
// What the two computers of a session say to each other about clipboard
// files: the records carried in the session file stream's frames
// (tr/session_files/frame.hpp) and the file-name rule both sides apply.
// Offer and paste ids and pull tokens are base::random_hex.
//
// Readers take a record as an object (keys in any order, unknown keys
// skipped, a repeated key refused) or as an array of its values in field
// order; integers must be non-negative and fit 64 bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/session_files/frame.hpp"
#include "tr/stream/io_error.hpp"

namespace tr::cliphandoff {

using session_files::HandoffStream;
using stream::IoError;

inline constexpr const char* kHandoffKind = "tr-files/clipboard-handoff-v1";

// ---------------------------------------------------------------------------
// Records

struct FileHandoffEntry {
  std::string name;
  std::uint64_t size = 0;
  std::string blake3;
  std::string path;  // the local source on the offering computer; never sent
  bool operator==(const FileHandoffEntry&) const = default;
};

struct FileHandoff {
  std::string kind;
  std::vector<FileHandoffEntry> entries;
  std::uint64_t total_bytes = 0;
  bool operator==(const FileHandoff&) const = default;
};

struct OfferMsg {
  std::string id;
  FileHandoff manifest;
  bool operator==(const OfferMsg&) const = default;
};

struct PullReq {
  std::string offer_id;
  std::string paste_id;
  std::string token;
  std::vector<std::string> dest;
  bool operator==(const PullReq&) const = default;
};

struct Reply {
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const Reply&) const = default;
};

struct PullMsg {
  enum class Kind { Progress, Done, Error };
  Kind kind = Kind::Progress;
  std::string message;  // Error only
  bool operator==(const PullMsg&) const = default;
};

struct OfferFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const OfferFile&) const = default;
};

// The view of a received offer that the user interface gets.
struct OfferSummary {
  std::string offer_id;
  std::vector<OfferFile> files;
  std::uint64_t total_bytes = 0;
  bool operator==(const OfferSummary&) const = default;
};

OfferSummary offer_summary(std::string_view offer_id, const FileHandoff& manifest);

// Compact JSON, keys in declared order.
base::Json file_handoff_json(const FileHandoff& m);
base::Json offer_msg_json(const OfferMsg& m);
base::Json pull_req_json(const PullReq& r);
base::Json reply_json(const Reply& r);
base::Json pull_msg_json(const PullMsg& m);
base::Json offer_summary_json(const OfferSummary& s);

// Strict readers of a frame body; the error is the JSON reader's text.
base::Result<OfferMsg, std::string> parse_offer_msg(std::string_view body);
base::Result<FileHandoff, std::string> parse_file_handoff(std::string_view body);
base::Result<PullReq, std::string> parse_pull_req(std::string_view body);
base::Result<Reply, std::string> parse_reply(std::string_view body);
base::Result<PullMsg, std::string> parse_pull_msg(std::string_view body);

// ---------------------------------------------------------------------------
// Records in frames

base::Result<void, IoError> write_reply(HandoffStream& s, bool ok, std::optional<std::string> error);
base::Result<Reply, IoError> read_reply(HandoffStream& s);
base::Result<void, IoError> write_pull_msg(HandoffStream& s, const PullMsg& m);
base::Result<PullMsg, IoError> read_pull_msg(HandoffStream& s);

// ---------------------------------------------------------------------------
// Names

bool is_reserved_device_name(std::string_view name);
// Whether an offered file name may be written into a paste folder.
bool check_handoff_name(std::string_view name);
// The name between double quotes with quotes, backslashes and control
// characters escaped, as refusals show it.
std::string quoted_name(std::string_view name);
// "unsafe file name: {}" with the quoted name.
std::string unsafe_name_text(std::string_view name);

}  // namespace tr::cliphandoff
