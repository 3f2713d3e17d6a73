#include "linux_save_dialog.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tr/base/stop.hpp"
#include "tr/ipc/dispatcher.hpp"
#include "tr/record/library.hpp"

namespace tr::app {
namespace {

// A dialog left open longer than this answers the page with an error; the
// window itself stays until the user closes it.
constexpr std::chrono::minutes kLongestWait{30};

struct Pending {
  SaveKind kind = SaveKind::Video;
  std::string suggested;
  std::mutex mutex;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<std::filesystem::path> chosen;
};

void free_dialog_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); }

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  Pending& p = **static_cast<std::shared_ptr<Pending>*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  {
    std::lock_guard lock(p.mutex);
    p.chosen = std::move(chosen);
    p.done = true;
  }
  p.cv.notify_all();
  // The reference show_dialog left it: the emission holds one of its own.
  g_object_unref(native);
}

// Shown without a loop of its own (gtk_native_dialog_run would nest one), so
// that the main loop, and with it the program's stop, never waits for it.
gboolean show_dialog(gpointer data) {
  // The reference the main loop holds for this call.
  std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
  Pending& p = **held;
  const char* title = p.kind == SaveKind::Video     ? "Export recording"
                      : p.kind == SaveKind::Picture ? "Save screenshot"
                                                    : "Export audit report";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!p.suggested.empty()) gtk_file_chooser_set_current_name(chooser, p.suggested.c_str());
  const auto folder = record::resolve_user_folder(p.kind == SaveKind::Video     ? record::UserFolder::Videos
                                                  : p.kind == SaveKind::Picture ? record::UserFolder::Pictures
                                                                                : record::UserFolder::Documents,
                                                  record::user_dirs_from_environment());
  if (folder) {
    std::error_code ec;
    const auto ours = *folder / record::kExportFolderName;
    const auto start = std::filesystem::is_directory(ours, ec) ? ours : *folder;
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  }
  g_signal_connect_data(native, "response", G_CALLBACK(on_response), held.release(), free_dialog_ref, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return G_SOURCE_REMOVE;
}

class GtkSaveDialog final : public SaveDialog {
 public:
  base::Result<std::optional<std::filesystem::path>, std::string> choose(SaveKind kind,
                                                                         const std::string& suggested) override {
    auto pending = std::make_shared<Pending>();
    pending->kind = kind;
    pending->suggested = suggested;
    // Commands run on worker threads; the dialog belongs to the GTK thread.
    g_main_context_invoke(nullptr, show_dialog, new std::shared_ptr<Pending>(pending));
    std::unique_lock lock(pending->mutex);
    const std::stop_token stop = base::process_stop_token();
    if (!pending->cv.wait_for(lock, stop, kLongestWait, [&] { return pending->done; })) {
      if (stop.stop_requested()) return base::Err{std::string(ipc::kClosingText)};
      return base::Err{std::string("The save dialog was left open too long.")};
    }
    return std::move(pending->chosen);
  }
};

}  // namespace

std::shared_ptr<SaveDialog> gtk_save_dialog() { return std::make_shared<GtkSaveDialog>(); }

}  // namespace tr::app
