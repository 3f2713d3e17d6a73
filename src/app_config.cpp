/*
 * Builds the texts a page and the plugins are set up with, and decides whether a window label may
 * call a command. The texts are joined from constants, the caller's arguments and, for the two
 * service origins, environment settings. Permission runs from the label patterns and module lists
 * through shell_permission_table, built once and sorted, to check_command, which looks up a shell
 * command there and matches the label with glob_match. Commands without the plugin prefix bypass
 * the table and are decided by the patterns directly.
 */
#include "app_config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "tr/engine/rdv.hpp"
#include "tr/rdv_client/address.hpp"

#ifndef TR_UPDATE_PUBKEY
// Must be a string literal without quotes or backslashes, since updater_config_json puts it into
// JSON text unescaped.
#define TR_UPDATE_PUBKEY ""
#endif

namespace tr::app {
namespace {

// With no star, only the exact label matches; the viewer pattern takes "viewer-1" and even
// "viewer-", but not "viewer".
constexpr std::string_view kMainPatterns[] = {"main"};
constexpr std::string_view kViewerPatterns[] = {"viewer-*"};
constexpr std::string_view kCollabPatterns[] = {"collab-bubble-*", "collab-ov-*"};

struct Module {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The commands of the nine module default sets granted to "main" and "viewer-*".
constexpr std::string_view kApp[] = {"bundle_type",       "identifier",      "name",
                                     "register_listener", "remove_listener", "supports_multiple_windows",
                                     "version",           "shell_version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
constexpr std::string_view kWindow[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};

// Each name becomes part of a lookup key, as in "plugin:tray|new", and each row is granted to the
// main and viewer windows. Row order is free because the finished table is sorted.
constexpr Module kModules[] = {{"app", kApp},   {"event", kEvent},     {"image", kImage},
                               {"menu", kMenu}, {"path", kPath},       {"resources", kResources},
                               {"tray", kTray}, {"webview", kWebview}, {"window", kWindow}};

// The program's own commands that a collaboration window needs to join the
// session's collaboration document; nothing else of the program's is open to
// a page that shows a remote person's chat and shapes.
constexpr std::string_view kCollabOwnCommands[] = {"collab_open", "collab_send", "collab_send_unreliable",
                                                   "collab_close"};

std::vector<std::string_view> to_vector(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

bool matches_any(std::span<const std::string_view> patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return glob_match(p, label); });
}

std::string refusal(std::string_view command, std::string_view label) {
  return "`" + std::string(command) + "` is not allowed in window `" + std::string(label) + "`";
}

}  // namespace

std::string content_security_policy(std::uint16_t bridge_port, std::string_view rdv_origin,
                                    std::span<const std::string_view> script_hashes, std::string_view service_origin) {
  const std::string port = std::to_string(bridge_port);
  // The base text ends inside connect-src, so the sources appended before "; script-src" extend
  // that directive. A directive added at the end of kCspBase would take these origins in its
  // place.
  std::string csp(kCspBase);
  csp += " http://127.0.0.1:" + port;
  csp += " ws://127.0.0.1:" + port;
  if (!rdv_origin.empty()) {
    csp += ' ';
    csp += rdv_origin;
  }
  if (!service_origin.empty() && service_origin != rdv_origin) {
    csp += ' ';
    csp += service_origin;
  }
  csp += "; script-src 'self'";
  // Hashes go in verbatim, so each must already be a complete source expression with its single
  // quotes.
  for (auto h : script_hashes) {
    csp += ' ';
    csp += h;
  }
  return csp;
}

std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  // Without a scheme the whole address comes back unchanged, path included.
  if (scheme_end == std::string_view::npos) return std::string(address);
  // The search starts past "://" so that its slashes do not end the host: after "https" the marker
  // is at 5 and the search begins at 8. If nothing follows the host, host_end is npos and substr
  // takes the rest.
  const auto host_end = address.find_first_of("/?#", scheme_end + 3);
  return std::string(address.substr(0, host_end));
}

std::string rendezvous_origin() {
  if (auto configured = engine::rdv_address_from_env()) return origin_of(*configured);
  return origin_of(rdv_client::kDefaultRdvBaseUrl);
}

std::string account_service_origin() {
  const char* value = std::getenv("TR_RDV_URL");
  if (value == nullptr || *value == '\0') return {};
  const std::string base = rdv_client::strip_trailing_slashes(value);
  if (!rdv_client::check_rdv_address(base)) return {};
  std::string origin = origin_of(base);
  // Only what an origin holds: nothing that would end the policy's
  // directive or add a source of its own.
  const bool plain = std::all_of(origin.begin(), origin.end(), [](char c) {
    // One character outside this set, such as '_', '@' or '*', discards the whole origin; cutting
    // it out instead would name a different host in the policy.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '/' || c == '[' || c == ']';
  });
  return plain ? origin : std::string();
}

std::string updater_config_json(std::string_view rdv_origin) {
  // The path brings its own leading slash, so the origin must not end in one. Neither value is
  // escaped for JSON.
  return std::string("{\"endpoints\":[\"") + std::string(rdv_origin) + "/updates/latest.json\"],\"pubkey\":\"" +
         TR_UPDATE_PUBKEY + "\"}";
}

std::string deep_link_config_json() {
  std::string schemes;
  for (auto s : kUrlSchemes) schemes += (schemes.empty() ? "\"" : ",\"") + std::string(s) + "\"";
  return "{\"desktop\":{\"schemes\":[" + schemes + "]}}";
}

// On a mismatch the latest star takes one more character and matching resumes after it. For "a*bc"
// and "abbc" the star first takes nothing, 'c' fails against the second 'b', then the star takes
// the first 'b' and the rest matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Only the latest star is retried: an earlier one taking more could not help, as the later
      // star can already absorb those characters.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over when the text is used up is a failure: "main" against "mai" stops at p = 3
  // of 4.
  return p == pattern.size();
}

const std::vector<std::pair<std::string, std::vector<Grant>>>& shell_permission_table() {
  // Built on the first call, once even if several threads make it, and kept until the program
  // exits, so callers may hold the reference.
  static const auto table = [] {
    std::vector<std::pair<std::string, std::vector<Grant>>> t;
    for (const auto& m : kModules) {
      for (auto c : m.commands) {
        std::vector<Grant> grants;
        if (m.name == "event") grants.push_back({"collab-windows", to_vector(kCollabPatterns)});
        grants.push_back({"main-window", to_vector(kMainPatterns)});
        grants.push_back({"viewer-windows", to_vector(kViewerPatterns)});
        t.emplace_back("plugin:" + std::string(m.name) + "|" + std::string(c), std::move(grants));
      }
    }
    // check_command searches by bisection, which needs this order; the lists above are not sorted,
    // as kApp has "version" before "shell_version".
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }();
  return table;
}

base::Result<void, std::string> check_command(std::string_view window_label, std::string_view command,
                                              bool local_page) {
  // Comes first so that no label, not even "main", helps a page from elsewhere.
  if (!local_page) return base::Err{refusal(command, window_label)};
  // A prefixed command is settled inside this branch; falling through would let main and viewer
  // windows call shell commands absent from the table.
  if (command.starts_with("plugin:")) {
    const auto& table = shell_permission_table();
    auto it = std::lower_bound(table.begin(), table.end(), command,
                               [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (it == table.end() || it->first != command) return base::Err{refusal(command, window_label)};
    // One matching grant is enough. "collab-ov-2" passes for "plugin:event|listen" through its
    // first grant, while "plugin:window|title" has only the main and viewer grants and is refused.
    for (const auto& g : it->second)
      if (matches_any(g.windows, window_label)) return base::ok_result;
    return base::Err{refusal(command, window_label)};
  }
  // These windows may call any name without the prefix; whether such a command exists is not
  // decided here.
  if (matches_any(kMainPatterns, window_label) || matches_any(kViewerPatterns, window_label)) return base::ok_result;
  if (matches_any(kCollabPatterns, window_label) &&
      std::find(std::begin(kCollabOwnCommands), std::end(kCollabOwnCommands), command) != std::end(kCollabOwnCommands))
    return base::ok_result;
  return base::Err{refusal(command, window_label)};
}

// Uses the same two pattern sets that open the program's own commands without a list in
// check_command. Collaboration windows and unknown labels yield false.
bool shares_run_key(std::string_view window_label) {
  return matches_any(kMainPatterns, window_label) || matches_any(kViewerPatterns, window_label);
}

}  // namespace tr::app
