/*
 * Keeps the fixed list of commands that can be called, each with its mode, its owner, its
 * arguments and the limits on how many calls run at once. The rows hold their arguments as short
 * texts; these are parsed once, when the table is first asked for, into specs and an index by
 * name. After that the table is only read, so threads share it without a lock and may keep
 * pointers to its specs. The remaining functions turn enum names and owners into fixed texts,
 * among them the sentence shown when a feature is not available.
 */
#include "tr/ipc/command_table.hpp"

#include <array>
#include <cassert>
#include <unordered_map>

namespace tr::ipc {
namespace {

using M = CommandMode;
using O = Owner;

// One row per command. Arguments: "key:type" separated by blanks, in reading
// order; a trailing '?' marks an optional argument. Types: str, bool, u8, u16,
// u32, u64, i64, any, strs (list of text), bytes (list of 0..255),
// rec:Name (record), recs:Name (list of records), enum:Name, any:Name (a
// record its owner reads in full). A command that waits names its lane last
// (see CommandSpec::lane), and for a lane of its own how many may run.
struct Row {
  std::string_view name;
  M mode;
  O owner;
  std::string_view args;
  // Empty gives the command a lane of its own, named after it. Text that starts with '@' is a
  // fixed name which several rows may share; any other text is the key of one of the row's own
  // arguments, whose value then picks the lane.
  std::string_view lane = {};
  // How many calls may run at once in one lane. A named lane with the default of 1 also keeps its
  // calls in order, which is why most rows that name a lane give no number.
  std::size_t running = 1;
  // Limit over all lanes of the command together, where 0 sets none. It matters when a value picks
  // the lane: peer_connect lets 4 run for one address and 24 over all addresses.
  std::size_t across = 0;
};

// How many calls of a lane of its own a waiting command may have running:
// those the page makes several of at once (lists, service calls), those a
// person starts a few of, and those that make sense once at a time.
constexpr std::size_t kPageCalls = 8;
// The three numbers from here down count calls that run, not calls that wait for their turn.
constexpr std::size_t kSome = 4;
constexpr std::size_t kFew = 2;
constexpr std::size_t kOne = 1;
// Connects to file peers, a lane per address: room for a handful of peers
// that never answer beside the ones that do.
constexpr std::size_t kPeerConnects = 24;

// The order of the rows is the order in which command_table() hands them out. A new row needs a
// higher kCommandCount, a name within the length bounds of find_command and type words that
// parse_arg knows. Names must differ: the index keeps the first of two equal ones, so the second
// could not be found by name. Rows with the same '@' lane take turns, as fleet_set_token and
// fleet_sign_out do, so neither overtakes the other.
constexpr Row kRows[] = {
    // Displays and local devices
    {"devices_camera_request_permission", M::Sync, O::Displays, ""},
    {"devices_print_jobs", M::Sync, O::Displays, ""},
    {"devices_set_print", M::Sync, O::Displays, "enabled:bool printer:str?"},
    {"devices_status", M::Waits, O::Displays, "", {}, kFew},
    {"devices_test_print", M::Waits, O::Displays, "printer:str?", {}, kFew},
    {"display_list", M::Sync, O::Displays, "sessionId:str"},
    {"display_open_window", M::Sync, O::Displays, "sessionId:str displayId:str title:str monitor:u64?"},
    {"display_privacy_set", M::Waits, O::Displays, "sessionId:str on:bool", {}, kSome},
    {"display_privacy_state", M::Sync, O::Displays, "sessionId:str"},
    {"display_select_all", M::Sync, O::Displays, "sessionId:str"},
    {"display_set_follow", M::Sync, O::Displays, "sessionId:str on:bool"},
    {"display_set_stream", M::Sync, O::Displays, "sessionId:str displayId:str req:any:StreamRequest"},
    {"display_virtual_add", M::Waits, O::Displays, "sessionId:str width:u32 height:u32 refreshHz:any", {}, kFew},
    {"display_virtual_remove", M::Sync, O::Displays, "sessionId:str displayId:str"},
    {"display_virtual_support", M::Sync, O::Displays, "sessionId:str"},
    // Engine, video, host and shell
    {"get_identity", M::Waits, O::Engine, "", {}, kPageCalls},
    {"rotate_one_time_code", M::Waits, O::Engine, "", {}, kFew},
    {"list_devices", M::Async, O::Engine, ""},
    {"list_recent", M::Async, O::Engine, ""},
    {"connect", M::Async, O::Engine, "req:rec:ConnectRequest"},
    {"end_session", M::Waits, O::Engine, "sessionId:str", {}, kPageCalls},
    {"set_quality", M::Async, O::Engine, "sessionId:str quality:enum:Quality"},
    {"select_display", M::Async, O::Engine, "sessionId:str displayId:str"},
    {"sync_clipboard", M::Async, O::Engine, "sessionId:str"},
    {"send_files", M::Async, O::Engine, "req:rec:FileTransferRequest"},
    {"send_key_combo", M::Async, O::Engine, "sessionId:str keys:strs"},
    {"get_settings", M::Waits, O::Engine, "", {}, kPageCalls},
    {"update_settings", M::Waits, O::Engine, "patch:rec:SettingsPatch", "@settings"},
    {"set_unattended_password", M::Async, O::Engine, "password:str"},
    {"attach_video", M::Async, O::Engine, "sessionId:str onAu:any"},
    {"request_keyframe", M::Async, O::Engine, "sessionId:str"},
    {"host_set_enabled", M::Waits, O::Engine, "enabled:bool", "@hosting"},
    {"host_status", M::Sync, O::Engine, ""},
    {"host_sessions", M::Sync, O::Engine, ""},
    {"host_end_session", M::Waits, O::Engine, "sessionId:str", {}, kPageCalls},
    {"session_input", M::Sync, O::Engine, "sessionId:str events:recs:InputMsg"},
    {"engine_clock_us", M::Sync, O::Engine, ""},
    {"deep_link_take", M::Sync, O::Engine, ""},
    {"log_video_latency", M::Sync, O::Engine, "sessionId:str latency:any"},
    {"host_consent_answer", M::Sync, O::Engine, "id:str answer:str"},
    {"shell_incoming_allowed", M::Sync, O::Engine, ""},
    {"shell_set_incoming_allowed", M::Sync, O::Engine, "allowed:bool"},
    // Crash reports, updates, tray
    {"crash_get_state", M::Sync, O::Shell, ""},
    {"crash_report", M::Sync, O::Shell, "kind:str message:str stack:str? tag:str?"},
    {"crash_set_enabled", M::Sync, O::Shell, "enabled:bool"},
    {"shell_save_dialog", M::Asks, O::Shell, "kind:str suggestedName:str?"},
    {"shell_tray_update", M::Sync, O::Shell, "deviceId:str code:str"},
    {"update_check", M::Waits, O::Shell, "", {}, kFew},
    {"update_install", M::Waits, O::Shell, "", {}, kOne},
    // Audio
    {"audio_check", M::Waits, O::Audio, "spec:any:SimSpec", {}, kFew},
    {"audio_command", M::Sync, O::Audio, "sessionId:str cmd:any:AudioCommand"},
    {"audio_devices", M::Waits, O::Audio, "", {}, kPageCalls},
    {"audio_end_session", M::Sync, O::Audio, "sessionId:str"},
    {"audio_get_defaults", M::Sync, O::Audio, ""},
    {"audio_get_state", M::Sync, O::Audio, "sessionId:str"},
    {"audio_meter_start", M::Waits, O::Audio, "", {}, kFew},
    {"audio_meter_stop", M::Sync, O::Audio, ""},
    {"audio_set_defaults", M::Sync, O::Audio, "defaults:any:AudioDefaults"},
    // Gaming
    {"gaming_bench", M::Waits, O::Gaming, "count:u64? rateHz:u32?", {}, kOne},
    {"gaming_rumble", M::Sync, O::Gaming, "pad:u8 strong:any weak:any durationMs:any"},
    {"gaming_set_mapping", M::Sync, O::Gaming, "mapping:any:Mapping"},
    {"gaming_set_syskeys", M::Waits, O::Gaming, "enabled:bool", {}, kFew},
    {"gaming_status", M::Waits, O::Gaming, "", {}, kPageCalls},
    {"gaming_stop", M::Sync, O::Gaming, ""},
    // Files, peers, transfers and sync
    {"clipboard_files_pending", M::Sync, O::Files, "sessionId:str"},
    {"files_add_root", M::Waits, O::Files, "dir:str writable:bool", "@file-shares"},
    {"files_link", M::Sync, O::Files, ""},
    {"files_list_local", M::Waits, O::Files, "path:str", {}, kPageCalls},
    {"files_local_places", M::Sync, O::Files, ""},
    {"files_local_roots", M::Sync, O::Files, ""},
    {"files_remove_root", M::Waits, O::Files, "id:str", "@file-shares"},
    {"files_save_settings", M::Waits, O::Files, "settings:any:FilesSettings", "@file-shares"},
    {"files_share_grants", M::Sync, O::Files, ""},
    {"files_share_revoke", M::Sync, O::Files, "grant:str"},
    {"files_state", M::Sync, O::Files, ""},
    {"fs_delete", M::Waits, O::Files, "peer:str root:str path:str", "peer"},
    {"fs_list", M::Waits, O::Files, "peer:str root:str path:str", "peer"},
    {"fs_mkdir", M::Waits, O::Files, "peer:str root:str path:str", "peer"},
    {"fs_queue", M::Waits, O::Files, "peer:str direction:str local:str root:str path:str opts:any:TransferOpts?",
     "peer"},
    {"fs_queue_control", M::Waits, O::Files, "peer:str job:str action:str delta:i64?", "peer"},
    {"fs_queue_state", M::Waits, O::Files, "peer:str", "peer"},
    {"fs_rename", M::Waits, O::Files, "peer:str root:str from:str to:str", "peer"},
    {"fs_search", M::Waits, O::Files, "peer:str root:str path:str query:str max:any", "peer"},
    {"fs_send_paths", M::Waits, O::Files, "peer:str root:str dest:str paths:strs opts:any:TransferOpts?", "peer"},
    {"fs_stat", M::Waits, O::Files, "peer:str root:str path:str", "peer"},
    {"peer_connect", M::Waits, O::Files, "address:str token:str", "address", kSome, kPeerConnects},
    {"peer_disconnect", M::Sync, O::Files, "peer:str"},
    {"sync_cancel", M::Sync, O::Files, "planId:str"},
    {"sync_plan", M::Waits, O::Files, "req:any:SyncRequest", {}, kFew},
    {"sync_run", M::Sync, O::Files, "planId:str"},
    // Clipboard hand-off
    {"clipboard_files_paste", M::Waits, O::Clipboard, "sessionId:str offerId:str dir:str?", {}, kSome},
    {"clipboard_files_send", M::Waits, O::Clipboard, "sessionId:str", {}, kSome},
    {"files_share_ask", M::Asks, O::Clipboard, "sessionId:str"},
    {"files_share_answer", M::Async, O::Clipboard, "sessionId:str askId:str allow:bool"},
    {"files_share_code", M::Async, O::Clipboard, "sessionId:str"},
    // Collaboration
    {"collab_attach_presence", M::Sync, O::Collab, "sessionId:str peerActor:u64?"},
    {"collab_close", M::Sync, O::Collab, "link:u32"},
    {"collab_host_surfaces", M::Sync, O::Collab, "sessionId:str bubble:bool"},
    {"collab_host_surfaces_close", M::Sync, O::Collab, "sessionId:str"},
    {"collab_invite_create", M::Sync, O::Collab, "sessionId:str mode:str ttlMs:u64"},
    {"collab_invite_revoke", M::Sync, O::Collab, "sessionId:str token:str"},
    {"collab_invite_verify", M::Sync, O::Collab, "sessionId:str token:str"},
    {"collab_open", M::Waits, O::Collab, "sessionId:str actor:u64 name:str color:str", {}, kSome},
    {"collab_send", M::Sync, O::Collab, "link:u32 msg:str"},
    {"collab_send_unreliable", M::Sync, O::Collab, "link:u32 msg:str"},
    // Unattended access
    {"unattended_clear_password", M::Waits, O::Unattended, "", "@unattended"},
    {"unattended_get_state", M::Waits, O::Unattended, "", {}, kPageCalls},
    {"unattended_save_config", M::Waits, O::Unattended, "config:any:UnattendedConfig", "@unattended"},
    {"unattended_service_plan", M::Async, O::Unattended, ""},
    {"unattended_set_password", M::Waits, O::Unattended, "password:str", "@unattended"},
    {"unattended_wol_check", M::Waits, O::Unattended, "", {}, kFew},
    {"unattended_wol_wake", M::Async, O::Unattended, "mac:str targets:strs?"},
    // Recording and audit
    {"audit_export_pdf", M::Waits, O::Recording, "report:any:AuditReport dest:str?", {}, kFew},
    {"audit_get", M::Sync, O::Recording, "recordingId:str"},
    {"audit_seal", M::Sync, O::Recording, "report:any:AuditReport recordingId:str"},
    {"record_ai_digest", M::Waits, O::Recording, "id:str", {}, kFew},
    {"record_ai_put_index", M::Sync, O::Recording, "id:str docs:any:SearchDoc"},
    {"record_ai_put_summary", M::Sync, O::Recording, "id:str summary:any:SessionSummary"},
    {"record_ai_summary", M::Sync, O::Recording, "id:str"},
    {"record_decide", M::Sync, O::Recording, "deviceId:str peerRequires:bool"},
    {"record_delete", M::Waits, O::Recording, "id:str", {}, kSome},
    {"record_export", M::Waits, O::Recording, "id:str dest:str?", {}, kFew},
    {"record_list", M::Waits, O::Recording, "", {}, kPageCalls},
    {"record_mark", M::Sync, O::Recording, "sessionId:str kind:str label:str detail:any?"},
    {"record_meta", M::Sync, O::Recording, "id:str"},
    {"record_open", M::Waits, O::Recording, "id:str channel:u32?", {}, kSome},
    {"record_policy_get", M::Sync, O::Recording, ""},
    {"record_policy_set", M::Sync, O::Recording, "policy:any:RecordingPolicy"},
    {"record_save_screenshot", M::Waits, O::Recording, "sessionId:str? deviceName:str png:bytes", {}, kSome},
    {"record_search", M::Waits, O::Recording, "query:str", {}, kSome},
    {"record_set_device_mode", M::Sync, O::Recording, "deviceId:str mode:str?"},
    {"record_start", M::Sync, O::Recording, "req:any:StartRequest"},
    {"record_status", M::Sync, O::Recording, "sessionId:str"},
    {"record_stop", M::Waits, O::Recording, "sessionId:str sessionEnded:bool", {}, kSome},
    {"record_storage", M::Waits, O::Recording, "", {}, kSome},
    // Accounts, fleet and AI agents
    {"accounts_bind_this_device", M::Waits, O::Accounts, "bearer:str version:str", {}, kFew},
    {"accounts_http", M::Waits, O::Accounts, "method:str path:str body:any? bearer:str?", {}, kPageCalls},
    {"accounts_lock_book", M::Sync, O::Accounts, ""},
    {"accounts_open", M::Sync, O::Accounts, "aad:str sealed:str"},
    {"accounts_post_signed", M::Waits, O::Accounts, "bearer:str path:str body:any", {}, kPageCalls},
    {"accounts_seal", M::Sync, O::Accounts, "aad:str plain:str"},
    {"accounts_this_device", M::Waits, O::Accounts, "", {}, kFew},
    {"accounts_unlock_book", M::Waits, O::Accounts, "password:str kdfSalt:str", {}, kFew},
    {"agents_prompt_answer", M::Sync, O::Accounts, "id:str scope:any:Scope?"},
    {"agents_rules_get", M::Sync, O::Accounts, ""},
    {"agents_rules_set", M::Sync, O::Accounts, "rules:any:AgentRules"},
    {"agents_snapshot", M::Async, O::Accounts, ""},
    {"agents_stop", M::Async, O::Accounts, "sessionId:str?"},
    {"fleet_connection", M::Waits, O::Accounts, "", {}, kPageCalls},
    {"fleet_http", M::Waits, O::Accounts, "method:str path:str body:any?", {}, kPageCalls},
    {"fleet_set_token", M::Waits, O::Accounts, "token:str", "@fleet-token"},
    {"fleet_shell_close", M::Waits, O::Accounts, "id:str", "id"},
    {"fleet_shell_open", M::Waits, O::Accounts, "deviceId:u64 cols:u16 rows:u16", {}, kSome},
    {"fleet_shell_resize", M::Waits, O::Accounts, "id:str cols:u16 rows:u16", "id"},
    {"fleet_shell_write", M::Waits, O::Accounts, "id:str data:bytes", "id"},
    {"fleet_sign_out", M::Waits, O::Accounts, "", "@fleet-token"},
    {"support_http", M::Waits, O::Accounts, "method:str path:str body:any?", {}, kPageCalls},
};
// Stops the build when a row is added or removed and kCommandCount is not changed with it.
static_assert(std::size(kRows) == kCommandCount);

// In the order of their values.
constexpr std::string_view kQualityVariants[] = {"fidelity", "balanced", "speed"};

// Takes an item apart from its end and then from its front: the '?', the key up to the first
// colon, the type word, and a type name if a second colon follows. "req:any:StreamRequest" gives
// key req, type Any and type_name StreamRequest; "printer:str?" gives key printer and type Text,
// marked optional.
ArgSpec parse_arg(std::string_view item) {
  ArgSpec spec;
  // The mark has to go before the item is split. Left on, "detail:any?" would look for a type
  // "any?", and "opts:any:TransferOpts?" would carry the mark in its type_name.
  if (!item.empty() && item.back() == '?') {
    spec.optional = true;
    item.remove_suffix(1);
  }
  // The key ends at the first colon. In an item without one, colon is npos and npos + 1 wraps to
  // 0, so the whole item would be taken for the type word as well.
  const auto colon = item.find(':');
  spec.key = item.substr(0, colon);
  std::string_view type = item.substr(colon + 1);
  const auto second = type.find(':');
  // Only records, lists of records, enums and some any arguments bring a name; for the others
  // type_name keeps its default. The name is taken before type is cut short, since both come from
  // the same view.
  if (second != std::string_view::npos) {
    spec.type_name = type.substr(second + 1);
    type = type.substr(0, second);
  }
  // Built by the first item parsed and used again for the later ones. A new type word needs an
  // entry here before a row may use it.
  static const std::unordered_map<std::string_view, ArgType> kTypes = {
      {"str", ArgType::Text},       {"bool", ArgType::Bool},  {"u8", ArgType::U8},
      {"u16", ArgType::U16},        {"u32", ArgType::U32},    {"u64", ArgType::U64},
      {"i64", ArgType::I64},        {"any", ArgType::Any},    {"strs", ArgType::TextList},
      {"bytes", ArgType::ByteList}, {"rec", ArgType::Record}, {"recs", ArgType::RecordList},
      {"enum", ArgType::Enum},
  };
  auto it = kTypes.find(type);
  // The items come from kRows alone, so a word that is not in the map is a slip in a row and not
  // bad input from a caller.
  assert(it != kTypes.end());
  spec.type = it->second;
  return spec;
}

// Splits the text at each blank and keeps the order, so an argument's place in the row is the
// index handlers use for its value: "sessionId:str on:bool" puts sessionId at 0 and on at 1. An
// empty text gives an empty list. Items are parted by one blank exactly, because two together
// would produce an empty item, which matches no type.
std::vector<ArgSpec> parse_args(std::string_view text) {
  std::vector<ArgSpec> args;
  while (!text.empty()) {
    const auto blank = text.find(' ');
    args.push_back(parse_arg(text.substr(0, blank)));
    // The last item has no blank after it. Without this break, npos + 1 would be 0, nothing would
    // be removed and the loop would parse the same item for ever.
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return args;
}

// The parsed rows and an index into them. The index holds plain pointers to elements of commands,
// so that vector must not grow, shrink or be copied elsewhere once the index is filled.
struct Table {
  std::vector<CommandSpec> commands;
  std::unordered_map<std::string_view, const CommandSpec*> by_name;

  Table() {
    // Saves the vector from growing step by step. The pointers in the index do not depend on it,
    // as they are taken after the last push_back.
    commands.reserve(kCommandCount);
    for (const Row& row : kRows)
      commands.push_back(
          CommandSpec{row.name, row.mode, row.owner, parse_args(row.args), row.lane, row.running, row.across});
    // A second pass on purpose: an address taken while the first loop still adds rows could be
    // left behind if the vector moved its elements.
    for (const CommandSpec& c : commands) by_name.emplace(c.name, &c);
  }
};

// The first caller builds the table, and the language makes other threads that arrive meanwhile
// wait until it is complete.
const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

// The span looks at the static table, so it stays valid for as long as the program runs normally
// and needs no copy.
std::span<const CommandSpec> command_table() { return table().commands; }

// Null means that there is no such command; names are compared exactly, upper and lower case
// included. The dispatcher carries the returned pointer into tasks that run later on other
// threads, which works because the specs are never moved or freed while it runs.
const CommandSpec* find_command(std::string_view name) {
  // Turns away names of an impossible length before hashing them, so a huge name costs no more
  // than a short one. Both bounds themselves are allowed.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  const auto& map = table().by_name;
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

// An empty span means that no variants are listed for this type. Quality is the one enum the rows
// use, in set_quality; a row with another enum needs its own line here.
std::span<const std::string_view> enum_variants(std::string_view type_name) {
  if (type_name == "Quality") return kQualityVariants;
  return {};
}

// Gives the subject of a sentence that not_available_text completes, so each phrase starts with a
// capital and has no full stop. The switch has no default, which lets a compiler with that warning
// on point out an Owner without a phrase.
std::string_view owner_feature(Owner owner) {
  switch (owner) {
    case Owner::Displays: return "Display and device control";
    case Owner::Engine: return "This engine command";
    case Owner::Shell: return "Crash reports, updates and the tray";
    case Owner::Audio: return "Audio";
    case Owner::Gaming: return "Gaming";
    case Owner::Files: return "File transfer";
    case Owner::Clipboard: return "Clipboard hand-off";
    case Owner::Collab: return "Collaboration";
    case Owner::Unattended: return "Unattended access";
    case Owner::Recording: return "Recording";
    case Owner::Accounts: return "Accounts, fleet and AI agents";
  }
  // Reached only by a value that matches none of the cases, such as a number cast to Owner.
  return "This command";
}

// Puts nothing between the two parts, so a blank between them has to be part of the tail.
std::string not_available_text(std::string_view feature) {
  return std::string(feature) + std::string(kNotAvailableTail);
}

// For callers that know just the owner. The dispatcher goes through the other overload, since it
// has narrower phrases for some commands.
std::string not_available_text(Owner owner) { return not_available_text(owner_feature(owner)); }

}  // namespace tr::ipc
