// The real WebKitGTK shell under a virtual display: the main window opens on
// the placeholder page at its size, the page gets the key through the
// injected script, its first call reaches the handler and its WebSocket is
// accepted; a screenshot of the window is kept under the build tree.

#include "linux_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "bridge.hpp"
#include "gtk_test_display.hpp"
#include "web_view_util.hpp"
#include "linux_tray.hpp"
#include "tr/ipc/bridge.hpp"
#include "tr/ipc/host_state.hpp"
#include "tr/base/json.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/xvfb.hpp"

// GTK, fontconfig and WebKit keep process-lifetime allocations.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace tr::app {
const AssetTableData& placeholder_assets();

namespace {

namespace fs = std::filesystem;
using testing::evaluate;
using testing::spin_until;

bool save_snapshot(WebKitWebView* view, const fs::path& file) {
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } st;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        s->done = true;
      },
      &st);
  if (!spin_until([&] { return st.done; }, 20'000) || st.surface == nullptr) return false;
  fs::create_directories(file.parent_path());
  const bool ok = cairo_surface_write_to_png(st.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(st.surface);
  return ok;
}

using testing::open_test_display;

TEST(DesktopShell, MainWindowOpensThePageAndItsFirstCallSucceeds) {
  ASSERT_TRUE(open_test_display());

  std::vector<std::string> calls;
  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [&](const InvokeCall& call, Reply reply) {
    calls.push_back(call.window_label + " " + call.command + " " + call.args_json);
    reply(InvokeOutcome{true, R"({"hello":"page"})"});
  });
  ASSERT_TRUE(bridge) << bridge.error();

  testsupport::TempDir dir;
  ShellOptions shell_options;
  shell_options.window_state_file = dir.path() / ".window-state.json";
  shell_options.console_to_stdout = true;
  auto shell = std::make_unique<Shell>(**bridge, shell_options);
  ASSERT_TRUE(shell->open_window(kMainWindow));
  WebKitWebView* view = shell->web_view("main");
  ASSERT_NE(view, nullptr);

  ASSERT_TRUE(spin_until([&] { return !calls.empty() && (*bridge)->ready_windows() == 1; }, 20'000))
      << "the page's first call and its WebSocket: calls " << calls.size() << ", sockets " << (*bridge)->ready_windows()
      << ", page at " << webkit_web_view_get_uri(view) << " showing "
      << evaluate(view, "document.body ? document.body.innerText : '(no body)'").value_or("(nothing)");
  EXPECT_EQ(calls.front(), R"(main app_ready {"page":"placeholder"})");
  ASSERT_TRUE(spin_until(
      [&] {
        auto text = evaluate(view, "document.getElementById('status').textContent");
        return text && text->starts_with("Connected");
      },
      20'000));
  EXPECT_EQ(evaluate(view, "JSON.stringify(window.__trPlaceholder.invoke)"), R"({"ok":true,"value":{"hello":"page"}})");
  // The page says why it is a placeholder and what to do.
  EXPECT_NE(evaluate(view, "document.getElementById('note').textContent")
                .value_or("")
                .find("the front end was not built: run make"),
            std::string::npos);
  EXPECT_EQ(evaluate(view, "window.__TR_BRIDGE__.label"), "main");
  EXPECT_EQ(evaluate(view, "window.__TR_BRIDGE__.key"), (*bridge)->run_key());
  EXPECT_EQ(evaluate(view, "typeof window.__TR_BRIDGE__.key"), "string");

  // Events reach the page.
  ASSERT_TRUE((*bridge)->emit("test://ping", R"({"n":1})"));
  ASSERT_TRUE(
      spin_until([&] { return evaluate(view, "window.__trPlaceholder.events.join(',')") == "test://ping"; }, 20'000));

  // The window's size, and its minimum.
  GtkWindow* window = GTK_WINDOW(shell->window("main"));
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 1180);
  EXPECT_EQ(h, 780);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view)), 1180);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view)), 780) << "the page reaches the top edge";
  EXPECT_EQ(std::string(gtk_window_get_title(window)), "Tovak Remote");

  const fs::path shot = fs::path(TR_BINARY_DIR) / "artifacts" / "desktop-main-window.png";
  EXPECT_TRUE(save_snapshot(view, shot));
  EXPECT_GT(fs::file_size(shot), 1000u);

  gtk_window_resize(window, 300, 200);
  spin_until(
      [&] {
        gtk_window_get_size(window, &w, &h);
        return w != 1180;
      },
      3000);
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, 720);
  EXPECT_GE(h, 520);

  // A page may not take the web view elsewhere; the key stays ours.
  evaluate(view, "window.location.href = 'http://example.invalid/'");
  spin_until([] { return false; }, 500);
  EXPECT_EQ(shell->main_window_url()->rfind((*bridge)->origin() + "/index.html", 0), 0u);

  // Closing the main window saves the window state.
  gtk_window_resize(window, 900, 600);
  spin_until([] { return false; }, 500);
  g_idle_add(
      +[](gpointer p) -> gboolean {
        gtk_window_close(GTK_WINDOW(p));
        return G_SOURCE_REMOVE;
      },
      window);
  shell->run();
  auto states = load_window_states(shell_options.window_state_file);
  ASSERT_TRUE(states.contains("main"));
  EXPECT_EQ(states["main"].width, 900);
  EXPECT_EQ(states["main"].height, 600);
  shell.reset();
  bridge->reset();
}

// The front end the program embeds (the built one when frontend/dist existed
// at build time) loads under its content-security policy and reaches the
// bridge; its calls are answered "not found" here, as by a program without
// commands. The screenshot shows what it draws then.
TEST(DesktopShell, TheEmbeddedFrontEndLoadsAndCallsTheBridge) {
  ASSERT_TRUE(open_test_display());
  std::vector<std::string> calls;
  BridgeOptions options;
  auto bridge = Bridge::start(std::move(options), [&](const InvokeCall& call, Reply reply) {
    calls.push_back(call.window_label + " " + call.command);
    reply(InvokeOutcome{false, "command " + call.command + " not found"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  ASSERT_TRUE(shell->open_window(kMainWindow));
  WebKitWebView* view = shell->web_view("main");
  ASSERT_TRUE(spin_until([&] { return !calls.empty(); }, 30'000)) << "the page called nothing";
  EXPECT_EQ(calls.front().rfind("main ", 0), 0u) << calls.front();
  spin_until([&] { return (*bridge)->ready_windows() == 1; }, 10'000);
  EXPECT_EQ((*bridge)->ready_windows(), 1u) << "the page's event socket";
  spin_until([] { return false; }, 1500);
  const fs::path shot = fs::path(TR_BINARY_DIR) / "artifacts" / "desktop-embedded-front-end.png";
  EXPECT_TRUE(save_snapshot(view, shot));
  shell.reset();
  bridge->reset();
}

// A file a page offers as a blob link with a `download` attribute lands in
// the XDG download folder, byte for byte, under a new name when one is taken,
// and the page hears where it went or why it did not; links to anything but
// the page's own object URLs save nothing.
TEST(DesktopShell, APagesBlobDownloadLandsInTheDownloadFolder) {
  ASSERT_TRUE(open_test_display());
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "My Downloads" / "not yet made";
  const auto point_downloads_at = [&](const fs::path& to) {
    std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << to.string() << "\"\n";
  };
  point_downloads_at(folder);
  testsupport::EnvVar config("XDG_CONFIG_HOME", dir.path().c_str());

  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
    reply(InvokeOutcome{true, "null"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  ASSERT_TRUE(shell->open_window(kMainWindow));
  WebKitWebView* view = shell->web_view("main");
  ASSERT_TRUE(spin_until([&] { return (*bridge)->ready_windows() == 1; }, 20'000));

  // Every byte value, as the page's Blob holds them.
  ASSERT_TRUE(evaluate(view, R"(
    window.__bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
    window.__save = (name, href) => {
      const a = document.createElement("a");
      a.href = href ?? URL.createObjectURL(new Blob([window.__bytes], { type: "application/json" }));
      a.download = name;
      document.body.append(a);
      a.click();
    };
    "ready")"));
  std::string want(256, '\0');
  for (int i = 0; i < 256; ++i) want[i] = static_cast<char>(i);
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::size_t heard = 0;
  const auto next_payload = [&]() -> base::Json {
    const bool arrived = spin_until(
        [&] { return evaluate(view, "String(window.__trPlaceholder.payloads.length)") == std::to_string(heard + 1); },
        20'000);
    if (!arrived) return nullptr;
    auto text = evaluate(view, "JSON.stringify(window.__trPlaceholder.payloads[" + std::to_string(heard++) + "])");
    auto json = base::parse_json(text.value_or("null"));
    return json ? *json : base::Json(nullptr);
  };

  evaluate(view, "window.__save('fleet-audit.json')");
  base::Json first = next_payload();
  ASSERT_TRUE(first.is_object()) << "the page heard nothing of its download";
  EXPECT_EQ(first["window"], "main");
  EXPECT_EQ(first["file"], "fleet-audit.json");
  EXPECT_EQ(first["error"], nullptr) << first.dump();
  EXPECT_EQ(first["path"], (folder / "fleet-audit.json").string());
  EXPECT_EQ(read(folder / "fleet-audit.json"), want);

  // The same name again keeps the first file.
  evaluate(view, "window.__bytes = new TextEncoder().encode('second'); window.__save('fleet-audit.json')");
  base::Json second = next_payload();
  EXPECT_EQ(second["path"], (folder / "fleet-audit (1).json").string()) << second.dump();
  EXPECT_EQ(read(folder / "fleet-audit (1).json"), "second");
  EXPECT_EQ(read(folder / "fleet-audit.json"), want);

  // A name that climbs out of the folder stays in it.
  evaluate(view, "window.__save('../../.escape.json')");
  base::Json climbing = next_payload();
  ASSERT_TRUE(climbing["path"].is_string()) << climbing.dump();
  EXPECT_EQ(fs::path(climbing["path"].get<std::string>()).parent_path(), folder);
  EXPECT_FALSE(fs::exists(dir.path() / ".escape.json"));

  // Nothing but the page's own object URLs is saved.
  evaluate(view, "window.__save('data.txt', 'data:text/plain,hello')");

  // A download folder that cannot be made: the page hears why.
  std::ofstream(dir.path() / "a file") << "x";
  point_downloads_at(dir.path() / "a file" / "sub");
  evaluate(view, "window.__save('fleet-audit.csv')");
  base::Json failed = next_payload();
  EXPECT_EQ(failed["file"], "fleet-audit.csv") << failed.dump();
  EXPECT_EQ(failed["path"], nullptr);
  EXPECT_NE(failed["error"].get<std::string>().find("cannot create the download folder"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(evaluate(view, "JSON.stringify(window.__trPlaceholder.events)"),
            R"(["shell://download","shell://download","shell://download","shell://download"])")
      << "the data: link was saved";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 5u) << "user-dirs.dirs, \"a file\" and the three downloads";
  EXPECT_EQ(shell->main_window_url()->rfind((*bridge)->origin() + "/index.html", 0), 0u) << "the page stays";
  shell.reset();
  bridge->reset();
}

// With the tray built, closing the main window only hides it; "Show Tovak
// Remote" brings the same window back, and the commands reach the menu from
// other threads. No StatusNotifier host runs here: the icon does not show,
// the menu model works all the same.
TEST(DesktopShell, ClosingTheMainWindowHidesItAndTheTrayBringsItBack) {
  ASSERT_TRUE(open_test_display());
  // The tray writes its icon into the runtime folder: one of the test's own.
  testsupport::TempDir runtime;
  testsupport::EnvVar runtime_var("XDG_RUNTIME_DIR", runtime.path().c_str());
  BridgeOptions options;
  options.assets = &placeholder_assets();
  auto bridge = Bridge::start(std::move(options), [](const InvokeCall&, Reply reply) {
    reply(InvokeOutcome{true, "null"});
  });
  ASSERT_TRUE(bridge) << bridge.error();
  auto shell = std::make_unique<Shell>(**bridge, ShellOptions{});
  ASSERT_TRUE(shell->open_window(kMainWindow));
  auto events = std::make_shared<ipc::RecordingEventSink>();
  auto incoming = std::make_shared<ipc::IncomingSwitch>();
  auto tray =
      shell::Tray::build(linux_tray_backend(), incoming, events, std::make_shared<GtkShellWindows>(shell.get()));
  ASSERT_TRUE(tray) << tray.error();
  shell->set_close_hides_main([] { return true; });

  GtkWidget* main = shell->window("main");
  ASSERT_NE(main, nullptr);
  gtk_window_close(GTK_WINDOW(main));
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(main); }, 5000));
  EXPECT_EQ(shell->window("main"), main) << "the window lives on, hidden";

  (*tray)->on_tray_menu("show");
  EXPECT_TRUE(gtk_widget_get_visible(main));
  gtk_widget_hide(main);
  (*tray)->on_tray_menu("palette");
  EXPECT_TRUE(gtk_widget_get_visible(main));
  (*tray)->on_tray_menu("incoming");
  EXPECT_FALSE(incoming->allowed());
  EXPECT_EQ(events->events(),
            (std::vector<ipc::RecordingEventSink::Event>{{"shell://palette", "null"}, {"shell://incoming", "false"}}));

  // A command's update from the dispatcher's thread waits for the main loop.
  auto updated = std::async(std::launch::async, [&] { return (*tray)->update("123 456 789", "abc-def").ok(); });
  ASSERT_TRUE(
      spin_until([&] { return updated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10'000));
  EXPECT_TRUE(updated.get());
  EXPECT_EQ((*tray)->shown(), (std::pair<std::string, std::string>{"123 456 789", "abc-def"}));
  tray->reset();
  shell.reset();
  bridge->reset();
}

// The tray's icon is looked up by its name, in the theme, by the tray's host
// and by the fallback icon: the name must lead to the program's picture at
// the sizes hosts ask for, and to the drawing itself.
TEST(DesktopShell, TheTrayIconIsFoundByItsName) {
  ASSERT_TRUE(open_test_display());
  testsupport::TempDir runtime;
  testsupport::EnvVar runtime_var("XDG_RUNTIME_DIR", runtime.path().c_str());
  auto tray =
      shell::Tray::build(linux_tray_backend(), std::make_shared<ipc::IncomingSwitch>(),
                         std::make_shared<ipc::RecordingEventSink>(), std::make_shared<GtkShellWindows>(nullptr));
  ASSERT_TRUE(tray) << tray.error();
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  for (int size : {16, 22, 24, 32, 48}) {
    SCOPED_TRACE(size);
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon(theme, std::string(kTrayIconName).c_str(), size, GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr) << "no icon named " << kTrayIconName;
    const std::string file = gtk_icon_info_get_filename(info);
    EXPECT_TRUE(file.starts_with(runtime.path().string())) << file;
    GdkPixbuf* picture = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(picture, nullptr) << file;
    EXPECT_EQ(gdk_pixbuf_get_width(picture), size);
    // The program's mark: its blue at the middle of the left edge.
    const guchar* px = gdk_pixbuf_get_pixels(picture) + (size / 2) * gdk_pixbuf_get_rowstride(picture) +
                       gdk_pixbuf_get_n_channels(picture);
    EXPECT_LT(px[0], 0x80);
    EXPECT_GT(px[2], 0xc0);
    g_object_unref(picture);
    g_object_unref(info);
  }
  tray->reset();
}

}  // namespace
}  // namespace tr::app
