/*
 * Turns a dialog request into the C struct the window module takes, and the module's integer
 * answer back into a DialogAnswer. The three public calls differ only in the kind they pass to
 * run, which blocks inside the module's run_file_dialog.
 */
#include "app/dialogs/shell_file_dialogs.h"

#include <memory>
#include <vector>

namespace varnwick::app {

DialogAnswer ShellFileDialogs::choose_folder(const DialogOptions& options) {
  return run(VARNWICK_SHELL_DIALOG_FOLDER, options);
}

DialogAnswer ShellFileDialogs::choose_open_file(const DialogOptions& options) {
  return run(VARNWICK_SHELL_DIALOG_OPEN_FILE, options);
}

DialogAnswer ShellFileDialogs::choose_save_file(const DialogOptions& options) {
  return run(VARNWICK_SHELL_DIALOG_SAVE_FILE, options);
}

DialogAnswer ShellFileDialogs::run(int kind, const DialogOptions& options) const {
  // The request only borrows: everything it points to lives in `options` and the two vectors
  // below until the module has answered.
  std::vector<std::vector<const char*>> extensions;
  extensions.reserve(options.filters.size());
  std::vector<VarnwickShellFileFilter> filters;
  filters.reserve(options.filters.size());
  for (const FileFilter& filter : options.filters) {
    auto& list = extensions.emplace_back();
    for (const std::string& extension : filter.extensions) list.push_back(extension.c_str());
    // Taken once the list is complete, because a later push_back could move its buffer and leave
    // data() dangling.
    filters.push_back({filter.label.c_str(), list.data(), list.size()});
  }

  VarnwickShellDialogRequest request{};
  request.kind = kind;
  request.parent_window = options.parent;
  request.title = options.title.c_str();
  request.start_folder = options.start_folder ? options.start_folder->c_str() : nullptr;
  request.filters = filters.data();
  request.filter_count = filters.size();
  request.proposed_name =
      kind == VARNWICK_SHELL_DIALOG_SAVE_FILE && options.proposed_name ? options.proposed_name->c_str() : nullptr;

  char* raw = nullptr;
  const int answer = api_->run_file_dialog(&request, &raw);
  // Takes ownership before the answer is examined, so each return below hands the text back
  // through free_text.
  const std::unique_ptr<char, void (*)(char*)> path(raw, api_->free_text);
  if (answer == 0) return std::optional<std::string>();
  // Only 1 with a non-empty path counts as a choice; 1 with an empty text fails just like an
  // unknown code.
  if (answer != 1 || path == nullptr || *path == '\0') return fail("FILE_DIALOG", "browse.error");
  return std::optional<std::string>(path.get());
}

}  // namespace varnwick::app
