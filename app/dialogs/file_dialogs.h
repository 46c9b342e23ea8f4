// The desktop's file and folder dialogs as browse_path needs them: three blocking calls, each
// answering the chosen path, nothing when the user cancelled, or "FILE_DIALOG" / "browse.error"
// when the choice is not a file-system path. The shell's dialogs sit behind this interface;
// tests put a fake in their place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/dispatcher.h"  // WindowHandle
#include "engine/core/app_error.h"

namespace varnwick::app {

struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct DialogOptions {
  WindowHandle parent = nullptr;  // none: the dialog opens without a parent
  std::string title;
  std::optional<std::string> start_folder;
  std::vector<FileFilter> filters;
  std::optional<std::string> proposed_name;  // saving only
};

using DialogAnswer = Result<std::optional<std::string>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Each blocks the calling thread until the user decides; never called on the GTK main thread.
  virtual DialogAnswer choose_folder(const DialogOptions& options) = 0;
  virtual DialogAnswer choose_open_file(const DialogOptions& options) = 0;
  virtual DialogAnswer choose_save_file(const DialogOptions& options) = 0;
};

// The dialogs browse_path uses, installed at start-up once the window module is loaded (nullptr
// removes them). With none installed every request answers "FILE_DIALOG" / "browse.error", so
// the user types the path by hand.
void install_file_dialogs(std::shared_ptr<FileDialogs> dialogs);
std::shared_ptr<FileDialogs> installed_file_dialogs();

}  // namespace varnwick::app
