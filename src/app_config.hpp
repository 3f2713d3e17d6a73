#pragma once
// What the application is started with and fixes when it is built: its
// identity, the one window declared up front, the content-security policy, the
// URL schemes, the updater's settings and the capability table that decides
// which window may call which command. Nothing here is read from a file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/result.hpp"

namespace tr::app {

inline constexpr std::string_view kProductName = "Tovak Remote";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kIdentifier = "com.fernloft.tovakremote";
// The folder name under the XDG base folders.
inline constexpr std::string_view kFolderName = "tovak-remote";

struct PackageInfo {
  std::string_view name = kProductName;
  std::string_view version = kVersion;
  std::string_view authors = "FernLoft";
  std::string_view description = "Tovak Remote desktop client";
  std::string_view package_name = "tovak-remote-client";
};

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // a path of the embedded front end, without the leading '/'
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool hidden_title = false;
  bool overlay_title_bar = false;
};

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr WindowConfig kMainWindow{
    kMainWindowLabel, "index.html", kProductName, 1180, 780, 720, 520, true, true};

// The URL schemes the program claims for deep links, in this order.
inline constexpr std::string_view kUrlSchemes[] = {"tovak", "pairing"};

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// Size, position, maximised, visible, decorations and full screen.
inline constexpr std::uint32_t kWindowStateFlags = 63;

// The fixed start of the policy; the shell's own origins follow.
// Media may also come from blob: URLs the page makes itself: the recordings
// page plays a recording's bytes through one.
inline constexpr std::string_view kCspBase =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
    "media-src 'self' blob:; connect-src ipc:";

// The policy for one page: the fixed text, the bridge's HTTP and WebSocket
// origins (the same loopback host and port), the rendezvous service's origin
// and the account service's when it is another (`service_origin`, empty when
// none: the page's AI client talks to it), then the scripts the page may
// run: its own origin and `script_hashes`.
std::string content_security_policy(std::uint16_t bridge_port, std::string_view rdv_origin,
                                    std::span<const std::string_view> script_hashes,
                                    std::string_view service_origin = {});

// "scheme://host[:port]" of a base address: no path, no trailing '/'.
std::string origin_of(std::string_view address);

// The rendezvous origin the policy and the update feed name: the configured
// address when TR_RDV names one, the built-in one otherwise.
std::string rendezvous_origin();

// The origin of the service behind accounts and the page's AI client when
// TR_RDV_URL names one the program would call (https, or plain http on
// loopback); empty otherwise.
std::string account_service_origin();

// The updater's plugin settings as JSON text: {"endpoints":[...],"pubkey":"..."}.
std::string updater_config_json(std::string_view rdv_origin);

// The deep-link plugin's settings as JSON text: {"desktop":{"schemes":["tovak","pairing"]}}.
std::string deep_link_config_json();

// ---------------------------------------------------------------------------
// Capabilities.

// A window-label pattern: '*' stands for any run of characters (none
// included), every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// One capability's grant of a shell command.
struct Grant {
  std::string_view capability;
  std::vector<std::string_view> windows;  // label patterns
};

// The resolved table: "plugin:<module>|<command>" -> grants, in the order
// collaboration windows, "main", "viewer-*".
const std::vector<std::pair<std::string, std::vector<Grant>>>& shell_permission_table();

// Checks one call from a page. `command` is either a shell command key
// ("plugin:<module>|<command>") or one of the program's own commands.
// `local_page` is false for a page not served by the program itself; such a
// page may call nothing. The error is the refusal's text.
base::Result<void, std::string> check_command(std::string_view window_label, std::string_view command,
                                              bool local_page = true);

// Whether a window with this label gets the run's invoke key (the windows of
// the main and viewer capabilities) rather than a key of its own.
bool shares_run_key(std::string_view window_label);

}  // namespace tr::app
