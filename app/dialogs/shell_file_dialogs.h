// The desktop's own dialogs, as the window module runs them (GtkFileChooserNative on the GTK
// main loop): the FileDialogs the program installs at start-up.
#pragma once

#include "app/dialogs/file_dialogs.h"
#include "app/shell/shell_api.h"

namespace varnwick::app {

class ShellFileDialogs final : public FileDialogs {
 public:
  // `api` is the loaded module's table; it must stay loaded as long as this object is used.
  explicit ShellFileDialogs(const VarnwickShellApi& api) : api_(&api) {}

  // Each blocks the calling worker while the dialog is open. A dialog the module cannot show, or
  // a choice that is not a local file-system path, answers "FILE_DIALOG" / "browse.error".
  DialogAnswer choose_folder(const DialogOptions& options) override;
  DialogAnswer choose_open_file(const DialogOptions& options) override;
  DialogAnswer choose_save_file(const DialogOptions& options) override;

 private:
  DialogAnswer run(int kind, const DialogOptions& options) const;
  const VarnwickShellApi* api_;
};

}  // namespace varnwick::app
