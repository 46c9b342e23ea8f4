// The window module (libvarnwick-shell.so), loaded at run time so that the executable itself
// needs neither GTK nor WebKitGTK. Failing to load it means the web runtime is missing.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/shell/shell_api.h"

namespace varnwick::app {

class ShellModule {
 public:
  // Loads the module from `path` and checks its function table: the same ABI version as this
  // program's and every function present. The refusal is the loader's text (dlerror) or a
  // description of an unusable table.
  static std::expected<std::shared_ptr<ShellModule>, std::string> load(const std::string& path);

  // The module stays loaded for the rest of the process: its threads and callbacks may still run
  // while the process ends.
  const VarnwickShellApi& api() const { return *api_; }

 private:
  explicit ShellModule(const VarnwickShellApi* api) : api_(api) {}
  const VarnwickShellApi* api_;
};

}  // namespace varnwick::app
