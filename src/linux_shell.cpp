#include "linux_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "downloads.hpp"
#include "tr/base/json.hpp"
#include "tr/base/log.hpp"

namespace tr::app {

struct Shell::Window {
  Shell* shell = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowState last;  // updated while the window lives
  bool closed = false;
};

// One file a page is saving: where it goes, and whether it has failed.
struct Shell::Download {
  Shell* shell = nullptr;
  WebKitDownload* download = nullptr;  // a reference of our own
  std::string label;                   // the window whose page offered it
  std::string file;                    // the page's suggested name
  std::filesystem::path path;          // the file reserved for it
  std::string error;                   // our own reason, when we stopped it
};

namespace {

std::string bridge_script(const std::string& origin, const std::string& key, const std::string& label) {
  const std::string o = base::dump_json(base::Json(origin));
  const std::string k = base::dump_json(base::Json(key));
  const std::string l = base::dump_json(base::Json(label));
  // The origin test keeps the key out of any page that is not the bridge's,
  // whatever the allow list matches.
  return "if (window.location.origin === " + o + ") { window.__TR_BRIDGE__ = { key: " + k + ", label: " + l + " }; }";
}

bool own_url(std::string_view uri, std::string_view origin) {
  return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool program_scheme(std::string_view uri) {
  for (auto s : kUrlSchemes)
    if (uri.size() > s.size() && uri.starts_with(s) && uri[s.size()] == ':') return true;
  return false;
}

void capture(Shell::Window& w) {
  if (w.window == nullptr || w.closed) return;
  GtkWindow* gw = GTK_WINDOW(w.window);
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  const bool maximized = gtk_window_is_maximized(gw);
  const bool fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A maximised or full-screen window keeps the size it will return to.
  if (!maximized && !fullscreen) {
    gtk_window_get_size(gw, &w.last.width, &w.last.height);
    gtk_window_get_position(gw, &w.last.x, &w.last.y);
  }
  w.last.maximized = maximized;
  w.last.fullscreen = fullscreen;
  w.last.visible = gtk_widget_get_visible(w.window);
  w.last.decorated = gtk_window_get_decorated(gw);
}

// A window's keys reach its page before the window's shortcuts. GTK's
// own order is the other way round, and a web view takes every key at once
// and gives the page's unhandled ones back later, delivered again: on that
// second delivery the view lets the key pass, and only then do the
// shortcuts (and the window's key bindings) run. The window's own handler
// must not run after this, or it would hand the key to the page again. A
// page that has stopped answering would keep every key: the window's
// shortcuts come first then, as they do elsewhere.
gboolean route_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus == nullptr || !WEBKIT_IS_WEB_VIEW(focus) ||
      !webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(focus)))
    return FALSE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (!gtk_window_activate_key(window, event)) gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

// How long the question before quitting waits for the main page to say its language.
constexpr std::chrono::milliseconds kPageLanguageWait{1000};

// The language the system names first ("zh_CN.UTF-8", "en"...).
std::string system_language() {
  const char* const* names = g_get_language_names();
  return names != nullptr && names[0] != nullptr ? names[0] : "";
}

}  // namespace

bool init_gtk() { return gtk_init_check(nullptr, nullptr); }

Shell::Shell(Bridge& bridge, ShellOptions options) : bridge_(bridge), options_(std::move(options)) {
  WebKitWebsiteDataManager* data = nullptr;
  if (options_.web_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string base = options_.web_data_dir.string();
    const std::string cache = (options_.web_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     static_cast<Shell*>(data)->start_download(download);
                   }),
                   this);
  if (!options_.window_state_file.empty()) saved_ = load_window_states(options_.window_state_file);
}

Shell::~Shell() {
  stop_asking();
  if (quit_dialog_ != nullptr) gtk_widget_destroy(quit_dialog_);
  // A download still running is stopped; no page is left to tell.
  for (auto& d : downloads_) {
    g_signal_handlers_disconnect_by_data(d->download, d.get());
    webkit_download_cancel(d->download);
    g_object_unref(d->download);
  }
  downloads_.clear();
  for (auto& [label, w] : windows_) {
    if (w->window != nullptr && !w->closed) {
      w->closed = true;
      gtk_widget_destroy(w->window);
    }
  }
  windows_.clear();
  // Gone from the screen now, not at the display's next turn (there may be none).
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

base::Result<void, std::string> Shell::open_window(const WindowConfig& config, const PrepareWindow& prepare) {
  const std::string label(config.label);
  // A closed window's label may be opened again.
  if (auto it = windows_.find(label); it != windows_.end() && it->second->closed) windows_.erase(it);
  if (windows_.contains(label)) return base::Err{"a window labelled `" + label + "` is already open"};
  auto w = std::make_unique<Window>();
  w->shell = this;
  w->label = label;
  w->config = config;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // WebKit's allow-list patterns name no port; the script itself checks the
  // whole origin, port included.
  const std::string allow = "http://127.0.0.1/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script(bridge_.origin(), bridge_.key_for_window(label), label).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  w->view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);

  g_signal_connect(
      view_widget, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        auto* win = static_cast<Window*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view u = uri == nullptr ? "" : uri;
        // A file the page offers to save (its own object URL)
        // goes to the download folder.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_blob_url(u, win->shell->bridge_.origin())) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        // New windows are the program's to open, never a page's.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own_url(u, win->shell->bridge_.origin())) {
          if (program_scheme(u) && win->shell->options_.on_scheme_url)
            win->shell->options_.on_scheme_url(std::string(u));
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }),
      w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, std::string(config.title).c_str());
  GtkWidget* content_widget = view_widget;
  if (config.overlay_title_bar) {
    // The page fills the window to its top edge; a transparent title bar
    // with the window buttons lies over its top right corner only, which the
    // page keeps clear (frontend/src/styles/app.css, `.tr-window .tabbar`):
    // the page's own controls along the top edge take their clicks, and the
    // bar's free part still moves the window. An empty title-bar widget keeps
    // the window manager from drawing a title bar of its own.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view_widget);
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    // The buttons a window manager's title bar has, whatever the desktop's
    // layout: the corner the page keeps clear has room for these.
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), ":minimize,maximize,close");
    if (config.hidden_title) gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css, "headerbar { background: transparent; border: none; box-shadow: none; min-height: 0; padding: 0 6px; }",
        -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The bar is no window's title bar to GTK: a press on its free part
    // moves the window (a double click maximises it) through this box.
    GtkWidget* grip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
    gtk_container_add(GTK_CONTAINER(grip), bar);
    gtk_widget_set_halign(grip, GTK_ALIGN_END);
    gtk_widget_set_valign(grip, GTK_ALIGN_START);
    gtk_widget_set_size_request(grip, kTitleBarWidth, -1);
    g_signal_connect(
        grip, "button-press-event", G_CALLBACK(+[](GtkWidget* box, GdkEventButton* e, gpointer) -> gboolean {
          // A press on a window button is the button's.
          if (e->button != GDK_BUTTON_PRIMARY || gtk_get_event_widget(reinterpret_cast<GdkEvent*>(e)) != box)
            return FALSE;
          GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(box));
          if (e->type == GDK_2BUTTON_PRESS) {
            if (gtk_window_is_maximized(top))
              gtk_window_unmaximize(top);
            else
              gtk_window_maximize(top);
          } else if (e->type == GDK_BUTTON_PRESS) {
            gtk_window_begin_move_drag(top, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                       static_cast<gint>(e->y_root), e->time);
          }
          return TRUE;
        }),
        nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    // The theme gives any title-bar widget a title bar's height and
    // background: unstyled, the empty one was a blank 46-pixel strip above
    // the page.
    GtkWidget* empty_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider* flat = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        flat, "box { min-height: 0; padding: 0; margin: 0; border: none; box-shadow: none; background: none; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(empty_bar), GTK_STYLE_PROVIDER(flat),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(flat);
    gtk_window_set_titlebar(gw, empty_bar);
    content_widget = overlay;
  }
  WindowState state{config.width, config.height, 0, 0, false, true, true, false};
  bool placed = false;
  if (auto it = saved_.find(label); it != saved_.end()) {
    state = clamp_window_state(it->second, config.min_width, config.min_height);
    placed = true;
  }
  gtk_window_set_default_size(gw, state.width, state.height);
  if (placed) gtk_window_move(gw, state.x, state.y);
  if (state.maximized) gtk_window_maximize(gw);
  if (state.fullscreen) gtk_window_fullscreen(gw);
  if (!state.decorated) gtk_window_set_decorated(gw, FALSE);
  w->last = state;
  // The minimum belongs to the page's area: window-manager or client-side
  // decorations come on top of it.
  gtk_widget_set_size_request(content_widget, config.min_width, config.min_height);
  gtk_container_add(GTK_CONTAINER(w->window), content_widget);

  g_signal_connect(w->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     capture(*static_cast<Window*>(data));
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer data) -> gboolean {
                     capture(*static_cast<Window*>(data));
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* win = static_cast<Window*>(data);
                     capture(*win);
                     win->shell->remember(*win);
                     if (win->label != kMainWindowLabel) return FALSE;
                     if (win->shell->close_hides_main_ && win->shell->close_hides_main_()) {
                       gtk_widget_hide(win->window);
                       return TRUE;
                     }
                     // Closing the main window ends the program: asked first, as Quit is.
                     win->shell->request_quit();
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Window*>(data);
                     win->closed = true;
                     win->window = nullptr;
                     if (win->shell->on_window_closed_) win->shell->on_window_closed_(win->label);
                     if (win->label == kMainWindowLabel) win->shell->quit();
                   }),
                   w.get());

  // Ctrl+Q quits from every window, as the tray's Quit item says, once the
  // page has let the key go: while a session's picture has the keyboard,
  // the page sends every key to the other computer (see route_key).
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(
      keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
      g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                       static_cast<Shell*>(data)->request_quit();
                       return TRUE;
                     }),
                     this, nullptr));
  gtk_window_add_accel_group(gw, keys);
  g_object_unref(keys);
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(route_key), nullptr);

  if (prepare) prepare(w->window, w->view);
  webkit_web_view_load_uri(w->view, bridge_.page_url(config.page, label).c_str());
  if (state.visible) gtk_widget_show_all(w->window);
  windows_.emplace(label, std::move(w));
  return base::ok_result;
}

GtkWidget* Shell::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->closed ? nullptr : it->second->window;
}

std::vector<std::string> Shell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_)
    if (!w->closed && w->window != nullptr) out.push_back(label);
  return out;
}

GtkWidget* Shell::any_window() const {
  for (const auto& [label, w] : windows_)
    if (!w->closed && w->window != nullptr) return w->window;
  return nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->closed ? nullptr : it->second->view;
}

std::optional<std::string> Shell::main_window_url() {
  WebKitWebView* view = web_view(kMainWindowLabel);
  if (view == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(view);
  return std::string(uri == nullptr ? "" : uri);
}

base::Result<void, std::string> Shell::navigate_main_window(const std::string& url) {
  WebKitWebView* view = web_view(kMainWindowLabel);
  if (view == nullptr) return base::Err{std::string("no main window")};
  if (!own_url(url, bridge_.origin())) return base::Err{"cannot navigate the main window to " + url};
  webkit_web_view_load_uri(view, url.c_str());
  return base::ok_result;
}

void Shell::start_download(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
  // Only what the policy above let through: a page's own object URLs. A
  // response that asks to be saved as an attachment is not saved.
  if (uri == nullptr || !own_blob_url(uri, bridge_.origin())) {
    webkit_download_cancel(download);
    return;
  }
  auto d = std::make_unique<Download>();
  d->shell = this;
  d->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  if (WebKitWebView* view = webkit_download_get_web_view(download))
    for (const auto& [label, w] : windows_)
      if (w->view == view) d->label = label;
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* dl, const gchar* suggested, gpointer data) -> gboolean {
                     auto* d = static_cast<Download*>(data);
                     d->file = suggested == nullptr ? "" : suggested;
                     auto reserved = reserve_download_file(download_folder(), safe_download_name(d->file));
                     if (!reserved) {
                       d->error = reserved.error();
                       webkit_download_cancel(dl);
                       return TRUE;
                     }
                     d->path = *reserved;
                     // The empty file is our reservation: the download takes its place.
                     webkit_download_set_allow_overwrite(dl, TRUE);
                     gchar* dest = g_filename_to_uri(d->path.c_str(), nullptr, nullptr);
                     webkit_download_set_destination(dl, dest);
                     g_free(dest);
                     return TRUE;
                   }),
                   d.get());
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* d = static_cast<Download*>(data);
                     if (d->error.empty()) d->error = error != nullptr ? error->message : "the download failed";
                     // Failed before a destination was asked for: the page
                     // still knows it by its name.
                     WebKitURIResponse* response = webkit_download_get_response(d->download);
                     const char* name =
                         response == nullptr ? nullptr : webkit_uri_response_get_suggested_filename(response);
                     if (d->file.empty() && name != nullptr) d->file = name;
                     // What is left of it (at least our reservation) is no file the person wants.
                     if (!d->path.empty()) {
                       std::error_code ec;
                       std::filesystem::remove(d->path, ec);
                     }
                     d->shell->finish_download(d);
                   }),
                   d.get());
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     auto* d = static_cast<Download*>(data);
                     d->shell->finish_download(d);
                   }),
                   d.get());
  downloads_.push_back(std::move(d));
}

void Shell::finish_download(Download* d) {
  if (d->error.empty() && d->path.empty()) d->error = "the download failed";
  if (auto sent = bridge_.emit(kDownloadEvent, download_event_payload(d->label, d->file, d->path, d->error)); !sent)
    base::diag("download event not sent: " + sent.error());
  // "failed" is followed by "finished": the page hears once. Our reference
  // goes once WebKit is done with this signal.
  g_signal_handlers_disconnect_by_data(d->download, d);
  g_idle_add(
      +[](gpointer download) -> gboolean {
        g_object_unref(download);
        return G_SOURCE_REMOVE;
      },
      d->download);
  std::erase_if(downloads_, [d](const auto& held) { return held.get() == d; });
}

void Shell::remember(Window& w) { saved_[w.label] = w.last; }

WindowStates Shell::current_states() const {
  WindowStates out = saved_;
  for (const auto& [label, w] : windows_) {
    if (!w->closed) capture(*w);
    out[label] = w->last;
  }
  return out;
}

void Shell::run() {
  running_ = true;
  gtk_main();
  running_ = false;
  if (!options_.window_state_file.empty()) {
    if (auto saved = save_window_states(options_.window_state_file, current_states()); !saved)
      base::diag("window state not saved: " + saved.error());
  }
}

void Shell::quit() {
  stop_asking();
  if (quit_dialog_ != nullptr) gtk_widget_destroy(quit_dialog_);
  if (running_) gtk_main_quit();
  running_ = false;
}

void Shell::request_quit() {
  if (quit_dialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(quit_dialog_));
    return;
  }
  if (asking_ != nullptr) return;
  const QuitCost cost = quit_cost_ ? quit_cost_() : QuitCost{};
  if (cost.viewed == 0 && cost.hosted == 0) {
    quit();
    return;
  }
  // The question speaks the main page's language; the page says which. A
  // page that does not answer soon gets the question in the system's.
  WebKitWebView* view = web_view(kMainWindowLabel);
  if (view == nullptr) {
    ask_quit(cost, system_language());
    return;
  }
  asking_ = g_cancellable_new();
  asking_cost_ = cost;
  asking_timer_ = g_timeout_add(
      static_cast<guint>(kPageLanguageWait.count()),
      +[](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        shell->asking_timer_ = 0;
        shell->stop_asking();
        shell->ask_quit(shell->asking_cost_, system_language());
        return G_SOURCE_REMOVE;
      },
      this);
  // The answer may come after this shell is gone: the shell cancels it then.
  struct Ask {
    Shell* shell;
    GCancellable* cancel;
    ~Ask() { g_object_unref(cancel); }
  };
  webkit_web_view_evaluate_javascript(
      view, "document.documentElement.lang", -1, nullptr, nullptr, asking_,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
        std::string lang;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr)) {
          if (jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            lang = text;
            g_free(text);
          }
          g_object_unref(v);
        }
        if (g_cancellable_is_cancelled(ask->cancel)) return;
        ask->shell->stop_asking();
        ask->shell->ask_quit(ask->shell->asking_cost_, lang);
      },
      new Ask{this, G_CANCELLABLE(g_object_ref(asking_))});
}

void Shell::stop_asking() {
  if (asking_timer_ != 0) g_source_remove(asking_timer_);
  asking_timer_ = 0;
  if (asking_ != nullptr) {
    g_cancellable_cancel(asking_);
    g_clear_object(&asking_);
  }
}

void Shell::ask_quit(const QuitCost& cost, std::string_view lang) {
  if (quit_dialog_ != nullptr) return;
  const QuitQuestion q = quit_question(cost, lang);
  GtkWidget* main = window(kMainWindowLabel);
  // Over the main window when it shows, on its own where the tray hid it.
  GtkWindow* parent = main != nullptr && gtk_widget_get_visible(main) ? GTK_WINDOW(main) : nullptr;
  quit_dialog_ = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                        "%s", q.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(quit_dialog_), "%s", q.detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(quit_dialog_), q.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(quit_dialog_), q.quit.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(quit_dialog_), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(quit_dialog_), q.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(quit_dialog_), TRUE);
  g_signal_connect(quit_dialog_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* shell = static_cast<Shell*>(data);
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (response == GTK_RESPONSE_ACCEPT) shell->quit();
                   }),
                   this);
  g_signal_connect(quit_dialog_, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Shell*>(data)->quit_dialog_ = nullptr; }),
                   this);
  gtk_widget_show_all(quit_dialog_);
  gtk_window_present(GTK_WINDOW(quit_dialog_));
}

}  // namespace tr::app
