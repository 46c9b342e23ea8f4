/*
 * Keeps one process-wide dialog object behind a mutex. Callers get a shared copy, so a dialog
 * still open survives its replacement.
 */
#include "app/dialogs/file_dialogs.h"

#include <mutex>

namespace varnwick::app {

namespace {
std::mutex g_mutex;
std::shared_ptr<FileDialogs> g_dialogs;
}  // namespace

void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(g_mutex);
  g_dialogs = std::move(dialogs);
}

std::shared_ptr<FileDialogs> installed_file_dialogs() {
  std::lock_guard lock(g_mutex);
  return g_dialogs;
}

}  // namespace varnwick::app
