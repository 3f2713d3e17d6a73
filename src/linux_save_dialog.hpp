#pragma once
// The save dialog as GTK's file chooser (the desktop portal's where one
// runs), shown on the GTK main thread while the asking thread waits.

#include <memory>

#include "save_dialog.hpp"

namespace tr::app {

std::shared_ptr<SaveDialog> gtk_save_dialog();

}  // namespace tr::app
