#pragma once
// The table of every command the front end may call: its name, where it runs,
// the subsystem that owns it and its arguments in the order they are read.
// Names are matched whole, byte for byte and case-sensitively.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr::ipc {

inline constexpr std::size_t kCommandCount = 157;
inline constexpr std::size_t kMinNameLength = 7;
inline constexpr std::size_t kMaxNameLength = 33;

// Sync: on the calling thread (the window's main loop), so only what answers
// at once. Async: on the command pool, which holds only quick commands.
// Waits: a command that may wait on the network, a peer, the keyring, a child
// process or a large file, or that runs long; it runs in its lane (see
// CommandSpec::lane), never on the caller's thread nor on the command pool,
// and past its lane's bound it is refused at once. Asks: a command that
// waits for a person (the one at the other computer, or a dialog here) for
// as long as they take; each runs on a thread of the asking pool, which
// never holds other commands up.
enum class CommandMode : std::uint8_t { Sync, Async, Waits, Asks };

// The subsystem that answers a command, numbered as the product's subsystems are.
enum class Owner : std::uint8_t {
  Displays = 5,  // displays, printers and cameras of this computer
  Engine = 6,    // engine, video, host and shell commands
  Shell = 7,     // crash reports, updates, tray
  Audio = 8,
  Gaming = 9,
  Files = 11,      // files, peers, transfers and sync
  Clipboard = 12,  // clipboard hand-off
  Collab = 13,
  Unattended = 14,
  Recording = 15,  // recording and audit
  Accounts = 16,   // accounts, fleet and AI agents
};

enum class ArgType : std::uint8_t {
  Text,
  Bool,
  U8,
  U16,
  U32,
  U64,
  I64,
  Any,         // any JSON value; a record the owner reads itself is named in type_name
  TextList,    // array of strings
  ByteList,    // array of integers 0..255
  Record,      // a struct: an object, or an array of its field values
  RecordList,  // array of records
  Enum,        // a unit variant: its text, or an object with that single key and null
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::Any;
  std::string_view type_name;  // record or enumeration name, else empty
  bool optional = false;       // absent or null reads as no value
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode = CommandMode::Sync;
  Owner owner = Owner::Engine;
  std::vector<ArgSpec> args;
  // Waits only: where its calls wait. Empty: in a lane of the command's own,
  // up to `running` at once. The key of a text argument: in one lane for
  // each of its values, ordered when `running` is 1 ("peer": the commands on
  // one file peer keep their order), else up to `running` at once
  // ("address": one peer that never answers holds only its own connects).
  // '@' and a name: in the ordered lane of that name, which the commands
  // naming it share ("@file-shares": the changes to this computer's shared
  // folders).
  std::string_view lane;
  std::size_t running = 1;
  // Not 0: at most this many of the command's calls run at once across all
  // its lanes.
  std::size_t across = 0;
};

// All commands, in table order (grouped by owner).
std::span<const CommandSpec> command_table();
// The command of exactly this name, or nullptr.
const CommandSpec* find_command(std::string_view name);

// The accepted texts of an enumeration argument, in order; empty when unknown.
std::span<const std::string_view> enum_variants(std::string_view type_name);

// Feature name of an owner, as its not-available answer begins.
std::string_view owner_feature(Owner owner);
inline constexpr std::string_view kNotAvailableTail =
    " is not available yet: this build streams a local loopback session only.";
// "<feature> is not available yet: this build streams a local loopback session only."
std::string not_available_text(std::string_view feature);
// The answer of a command whose owner is not part of this build.
std::string not_available_text(Owner owner);

// The answer of a command that acts for a session, given an id that names no
// session this computer hosts or views.
inline constexpr const char* kNoLiveSessionText = "No session by that ID is open on this computer.";

}  // namespace tr::ipc
