/*
 * Pins down what windows and pages may reach: the command check by window label, the glob matcher,
 * the content security policy, the origins that go into it and the fixed application settings.
 * Most tests are tables of inputs and expected results run through one loop, with the input in the
 * failure message so that a broken row can be found. The tests share no state; the one that needs
 * an environment variable sets it per row. Policy and settings texts are compared as literal
 * strings, so a deliberate change of wording or order has to be made here too.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>

#include "tr/testsupport/scoped.hpp"

namespace tr::app {
namespace {

// Rows are label, command and expected verdict. The labels probe the edges of the patterns:
// "viewer-" passes because a star may match nothing, while "viewer" and "viewerx" lack the hyphen
// and fail. Matching is case-sensitive, so "Main" is refused. "collab-" is refused even
// collab_open, which "collab-ov-1" and "collab-bubble-1" show is open to the longer labels.
TEST(Capabilities, ChecksEveryCallAgainstTheWindowLabel) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      // Shell commands of the main and viewer capabilities.
      {"main", "plugin:window|inner_size", true},
      {"main", "plugin:event|listen", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:webview|internal_toggle_devtools", true},
      {"viewer-", "plugin:window|inner_size", true},
      {"viewer-s1-0", "plugin:window|inner_size", true},
      {"viewerx", "plugin:window|inner_size", false},
      {"viewer", "plugin:window|inner_size", false},
      {"Main", "plugin:window|inner_size", false},
      {"main2", "plugin:window|inner_size", false},
      // Collaboration windows: the four event commands only.
      {"collab-ov-1", "plugin:event|listen", true},
      {"collab-ov-1", "plugin:event|emit", true},
      {"collab-bubble-7", "plugin:event|emit_to", true},
      {"collab-bubble-7", "plugin:event|unlisten", true},
      {"collab-ov-1", "plugin:window|title", false},
      {"collab-ov-1", "plugin:app|version", false},
      // Nothing moves, resizes, shows, hides, closes or creates windows.
      {"main", "plugin:window|start_dragging", false},
      {"main", "plugin:window|start_resize_dragging", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|set_position", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|hide", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|create", false},
      {"main", "plugin:webview|create_webview", false},
      {"main", "plugin:app|app_hide", false},
      {"main", "plugin:process|exit", false},
      // Deep-link, updater and window-state plugins: nobody.
      {"main", "plugin:deep-link|get_current", false},
      {"main", "plugin:deep-link|register", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:updater|download_and_install", false},
      {"main", "plugin:window-state|save_window_state", false},
      {"viewer-a-1", "plugin:window-state|restore_state", false},
      // The program's own commands.
      {"main", "host_consent_answer", true},
      {"main", "update_check", true},
      {"viewer-s-1", "session_input", true},
      {"collab-ov-1", "host_consent_answer", false},
      {"collab-ov-1", "host_set_enabled", false},
      {"collab-ov-1", "unattended_set_password", false},
      {"collab-bubble-1", "fleet_shell_write", false},
      {"collab-bubble-1", "deep_link_take", false},
      {"collab-bubble-1", "update_install", false},
      {"collab-ov-1", "collab_open", true},
      {"collab-bubble-1", "collab_send", true},
      {"collab-ov-x", "collab_send_unreliable", true},
      {"collab-ov-x", "collab_close", true},
      {"collab-", "collab_open", false},
      {"stranger", "engine_clock_us", false},
      {"", "engine_clock_us", false},
  };
  for (const auto& c : cases) {
    auto r = check_command(c.label, c.command);
    EXPECT_EQ(r.ok(), c.allowed) << c.label << " calling " << c.command;
    if (!r.ok()) {
      // The refusal names both command and window, and its wording is fixed to the letter,
      // backticks included.
      EXPECT_EQ(r.error(), "`" + std::string(c.command) + "` is not allowed in window `" + c.label + "`");
    }
  }
}

// The event and window commands here are granted to "main" in the table above, so their refusal
// can come only from local_page being false.
TEST(Capabilities, ARemotePageMayCallNothing) {
  for (const char* cmd : {"plugin:event|listen", "plugin:window|inner_size", "engine_clock_us"})
    EXPECT_FALSE(check_command("main", cmd, /*local_page=*/false).ok()) << cmd;
}

// Checks the shape of the whole table, so a command added, dropped or granted to another set of
// windows shows up even when no row above names it.
TEST(Capabilities, TheResolvedTableHoldsTheNinetyTwoCommands) {
  const auto& table = shell_permission_table();
  EXPECT_EQ(table.size(), 92u);
  std::size_t collab = 0;
  for (const auto& [key, grants] : table) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Three grants mean the collaboration windows come first, then main, then the viewers; two
    // mean main and the viewers alone.
    if (grants.size() == 3) {
      ++collab;
      EXPECT_EQ(grants[0].windows, (std::vector<std::string_view>{"collab-bubble-*", "collab-ov-*"})) << key;
      EXPECT_TRUE(key.starts_with("plugin:event|")) << key;
    } else {
      // An assertion that stops the test, because the next check indexes with size minus two,
      // which would wrap round for a list of fewer than two grants.
      ASSERT_EQ(grants.size(), 2u) << key;
    }
    // Counted from the end so that one check serves both shapes: the main grant is at index 1 of
    // three or index 0 of two, and the viewer grant is last in both.
    EXPECT_EQ(grants[grants.size() - 2].windows, (std::vector<std::string_view>{"main"})) << key;
    EXPECT_EQ(grants.back().windows, (std::vector<std::string_view>{"viewer-*"})) << key;
  }
  // Agrees with the four event commands that the first test accepts for collaboration windows.
  EXPECT_EQ(collab, 4u);
}

TEST(Capabilities, OnlyMainAndViewerWindowsShareTheRunKey) {
  EXPECT_TRUE(shares_run_key("main"));
  EXPECT_TRUE(shares_run_key("viewer-a-0"));
  EXPECT_FALSE(shares_run_key("viewerx"));
  EXPECT_FALSE(shares_run_key("collab-ov-1"));
}

// A star may stand for no characters, so "*" matches the empty text. The whole text has to be used
// up: "main" does not match "mainx". For "a*b*c" against "acb", the first star takes "c" and "b"
// matches, but no "c" is left for the end of the pattern, so it fails.
TEST(Glob, StarMatchesAnyRunIncludingNone) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"viewer-*", "viewer-", true},   {"viewer-*", "viewer-a-b", true},
      {"viewer-*", "viewerx", false},  {"main", "main", true},
      {"main", "mainx", false},        {"*", "", true},
      {"a*b*c", "aXbYc", true},        {"a*b*c", "acb", false},
      {"*-ov-*", "collab-ov-1", true}, {"collab-ov-*", "collab-o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// The port appears twice in connect-src, once for http and once for ws. The second call shows the
// empty case: an empty service address adds no source after the ws one, and an empty hash list
// leaves script-src with 'self' alone.
TEST(ContentSecurityPolicy, NamesTheBridgeTheRendezvousServiceAndTheScripts) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(
      content_security_policy(4711, "https://rdv.example.com", hashes),
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
      "media-src 'self' blob:; connect-src ipc: http://127.0.0.1:4711 ws://127.0.0.1:4711 https://rdv.example.com; "
      "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  EXPECT_EQ(content_security_policy(1, "", {}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
            "media-src 'self' blob:; connect-src ipc: http://127.0.0.1:1 ws://127.0.0.1:1; script-src 'self'");
}

// The page's AI client talks to the account service: where TR_RDV_URL names
// another service than the rendezvous one, the page may reach it too.
TEST(ContentSecurityPolicy, AllowsTheAccountServiceWhenItIsAnother) {
  // Stops before the semicolon that ends connect-src, so the checks below can append either one
  // more source or the end of the directive.
  const std::string base =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
      "media-src 'self' blob:; connect-src ipc: http://127.0.0.1:4711 ws://127.0.0.1:4711 https://rdv.example.com";
  EXPECT_EQ(content_security_policy(4711, "https://rdv.example.com", {}, "http://127.0.0.1:33605"),
            base + " http://127.0.0.1:33605; script-src 'self'");
  // An account service equal to the rendezvous one is not listed a second time.
  EXPECT_EQ(content_security_policy(4711, "https://rdv.example.com", {}, "https://rdv.example.com"),
            base + "; script-src 'self'");

  struct Case {
    const char* value;  // TR_RDV_URL; nullptr: unset
    const char* origin;
  };
  // Accepted addresses are cut down to scheme, host and port, so a trailing slash or a path is
  // lost. Plain http passes in the loopback rows but is refused for a named host, where https is
  // accepted. A refused address gives the empty text, which adds nothing to the policy.
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"http://127.0.0.1:33605", "http://127.0.0.1:33605"},
      {"http://127.0.0.1:33605/", "http://127.0.0.1:33605"},
      {"https://acct.example.com/base/path", "https://acct.example.com"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      // Refused by the account calls, so not allowed to the page either.
      {"http://acct.example.com", ""},
      {"ftp://127.0.0.1", ""},
      {"https://user@acct.example.com", ""},
      // Nothing can end the directive or add a source of its own.
      {"https://acct.example.com; script-src *", ""},
      {"https://a.example.com 'unsafe-inline'", ""},
      {"https://a.example.com,b", ""},
  };
  for (const auto& c : cases) {
    // The function takes no argument, so the address has to reach it through the environment. The
    // variable is set inside the loop so that a row starts from its own value.
    testsupport::EnvVar env("TR_RDV_URL", c.value);
    EXPECT_EQ(account_service_origin(), c.origin) << (c.value ? c.value : "(unset)");
  }
}

TEST(ContentSecurityPolicy, OriginsHaveNoPathAndNoTrailingSlash) {
  struct Case {
    const char* address;
    const char* origin;
  };
  const Case cases[] = {
      {"https://rdv.example.com", "https://rdv.example.com"},
      {"https://rdv.example.com///", "https://rdv.example.com"},
      {"http://192.168.1.5:8443/base/path", "http://192.168.1.5:8443"},
      {"https://h.example:1?x", "https://h.example:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.address), c.origin) << c.address;
}

TEST(AppConfig, IdentityWindowAndSchemes) {
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.width, 1180);
  EXPECT_EQ(kMainWindow.height, 780);
  EXPECT_EQ(kMainWindow.min_width, 720);
  EXPECT_EQ(kMainWindow.min_height, 520);
  EXPECT_EQ(deep_link_config_json(), R"({"desktop":{"schemes":["tovak","pairing"]}})");
  // A search from the back limited to position 0 can match only at the very start, so a result of
  // 0 means the JSON begins with this text. What follows "pubkey" is left unchecked.
  EXPECT_EQ(updater_config_json("https://rdv.example.com")
                .rfind(R"({"endpoints":["https://rdv.example.com/updates/latest.json"],"pubkey":)", 0),
            0u);
}

}  // namespace
}  // namespace tr::app
