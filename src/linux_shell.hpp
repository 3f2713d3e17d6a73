#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: top-level windows, each with
// one web view showing a page of the loopback bridge. The bridge's key and
// the window's label reach a page only through a user script injected at
// document start into the top frame of the bridge's own origin; a web view
// never navigates anywhere else, and saves only the files its pages offer as
// their own object URLs (downloads.hpp). Runs on the GTK main thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.hpp"
#include "bridge.hpp"
#include "quit_question.hpp"
#include "startup.hpp"
#include "window_state.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _GCancellable GCancellable;

namespace tr::app {

// The width of the title bar that lies over the top right corner of a window
// with `overlay_title_bar` (its buttons and the free part that moves the
// window); the page keeps that corner clear of its own controls.
inline constexpr int kTitleBarWidth = 176;

struct ShellOptions {
  // Web storage of the pages (local storage, indexed database); empty: kept
  // in memory only.
  std::filesystem::path web_data_dir;
  // ".window-state.json"; empty: no window state is kept.
  std::filesystem::path window_state_file;
  // Page console messages go to standard output (for tests).
  bool console_to_stdout = false;
  // Called with a URL of the program's schemes that a page tried to open.
  std::function<void(const std::string& url)> on_scheme_url;
};

class Shell final : public ShellAccess {
 public:
  // gtk_init must have succeeded.
  Shell(Bridge& bridge, ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates a window on `config.page` of the bridge (with "?window=<label>")
  // and shows it; the saved state of its label is applied. `prepare` sets the
  // window's own looks (visual, hints, place) after that and before showing.
  using PrepareWindow = std::function<void(GtkWidget* window, WebKitWebView* view)>;
  base::Result<void, std::string> open_window(const WindowConfig& config, const PrepareWindow& prepare = {});
  // The labels of the open windows, in label order.
  std::vector<std::string> window_labels() const;
  // Told the label of every window that has gone (closed by anyone).
  void set_on_window_closed(std::function<void(const std::string& label)> listener) {
    on_window_closed_ = std::move(listener);
  }
  GtkWidget* window(std::string_view label) const;
  // Any open window (the first by label); nullptr when none is open.
  GtkWidget* any_window() const;
  // Closing the main window hides it instead while `hides` answers true (a
  // tray shows the icon that brings it back); else the window closes and the
  // program ends. Set once the tray exists.
  void set_close_hides_main(std::function<bool()> hides) { close_hides_main_ = std::move(hides); }
  WebKitWebView* web_view(std::string_view label) const;

  std::optional<std::string> main_window_url() override;
  base::Result<void, std::string> navigate_main_window(const std::string& url) override;

  // Runs the GTK main loop until the main window closes or quit() is called;
  // then writes the window states.
  void run();
  // Ends the main loop at once (a stop request).
  void quit();
  // A person asks to quit (Ctrl+Q in any window, the tray's Quit, closing the
  // main window where no tray shows it): while `cost` names a live session
  // the program asks first, in the main page's language, and quits only on
  // that answer; else it quits at once. Asked again while the question is
  // shown, the question comes to the front.
  void request_quit();
  void set_quit_cost(std::function<QuitCost()> cost) { quit_cost_ = std::move(cost); }
  // The question, while it is shown, and whether the main loop runs with no
  // quit asked (for tests).
  GtkWidget* quit_dialog() const { return quit_dialog_; }
  bool running() const { return running_; }

  // The current state of every open window (what run() saves at the end).
  WindowStates current_states() const;

  struct Window;
  struct Download;

 private:
  void remember(Window& w);
  void ask_quit(const QuitCost& cost, std::string_view lang);
  // Stops waiting for the main page's language.
  void stop_asking();
  void start_download(WebKitDownload* download);
  void finish_download(Download* download);
  Bridge& bridge_;
  ShellOptions options_;
  WebKitWebContext* web_context_ = nullptr;
  WindowStates saved_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool running_ = false;
  std::function<bool()> close_hides_main_;
  std::function<void(const std::string&)> on_window_closed_;
  std::function<QuitCost()> quit_cost_;
  GtkWidget* quit_dialog_ = nullptr;
  // While the main page is asked for its language: the call, the wait's
  // end, and what quitting would end.
  GCancellable* asking_ = nullptr;
  unsigned asking_timer_ = 0;
  QuitCost asking_cost_;
  std::vector<std::unique_ptr<Download>> downloads_;
};

// True when a display can be opened (gtk_init_check).
bool init_gtk();

}  // namespace tr::app
