// File dialogs: asked for by workers, opened on the main loop as the desktop's own dialogs, and
// answered back to the waiting worker.
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/shell_state.h"

namespace varnwick::shell {
namespace {

// A filter pattern that matches the extension in any letter case, as file names on the Windows
// side of a Wine prefix are spelled at random: "varnwick" becomes "*.[vV][aA]...". Extensions are
// plain names, never patterns of their own.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void answer_dialog(DialogJob& job, int code, std::string path = {}) {
  try {
    job.answer.set_value(DialogJob::Answer{code, std::move(path)});
  } catch (...) {
    // Already answered: nothing more to tell the worker.
  }
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer) {
  Shell& s = shell();
  auto it = s.open_dialogs.find(dialog);
  if (it == s.open_dialogs.end()) return;
  std::unique_ptr<DialogJob> job = std::move(it->second);
  s.open_dialogs.erase(it);
  if (response != GTK_RESPONSE_ACCEPT) {
    answer_dialog(*job, 0);
  } else {
    // Only a local file-system path is an answer; a choice the toolkit cannot map onto one
    // (a remote location) is a failure rather than a cancellation.
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) {
      answer_dialog(*job, 1, path);
    } else {
      answer_dialog(*job, -1);
    }
    g_free(path);
    if (file) g_object_unref(file);
  }
  g_object_unref(dialog);
}

// Runs on the main loop: opens the dialog and returns at once; the answer comes from the
// response handler.
void open_dialog(std::unique_ptr<DialogJob> job) {
  Shell& s = shell();
  GtkFileChooserAction action;
  switch (job->kind) {
    case VARNWICK_SHELL_DIALOG_FOLDER: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; break;
    case VARNWICK_SHELL_DIALOG_OPEN_FILE: action = GTK_FILE_CHOOSER_ACTION_OPEN; break;
    case VARNWICK_SHELL_DIALOG_SAVE_FILE: action = GTK_FILE_CHOOSER_ACTION_SAVE; break;
    default: answer_dialog(*job, -1); return;
  }
  if (!s.window) {
    answer_dialog(*job, -1);
    return;
  }
  // The handle is trusted only while it names the live window; anything else opens unparented.
  GtkWindow* parent = job->parent != nullptr && job->parent == s.window ? GTK_WINDOW(s.window) : nullptr;

  GtkFileChooserNative* native = gtk_file_chooser_native_new(job->title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  for (const DialogJob::Filter& f : job->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.label.c_str());
    for (const std::string& extension : f.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (job->start_folder) gtk_file_chooser_set_current_folder(chooser, job->start_folder->c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (job->proposed_name) gtk_file_chooser_set_current_name(chooser, job->proposed_name->c_str());
  }
  g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), nullptr);
  try {
    // The slot first: only its creation can throw, and the job is still ours if it does.
    s.open_dialogs[GTK_NATIVE_DIALOG(native)] = std::move(job);
  } catch (...) {
    answer_dialog(*job, -1);
    g_object_unref(native);
    return;
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

gboolean open_dialog_on_loop(gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  try {
    open_dialog(std::move(job));
  } catch (...) {
    // Nothing may unwind into GLib; the job, answered or not, went with the unwinding and its
    // worker sees a broken promise.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// The window is going and the loop with it: the dialogs still open answer as failed, so that no
// worker waits for a response that cannot come.
void close_open_dialogs() {
  Shell& s = shell();
  auto open = std::move(s.open_dialogs);
  s.open_dialogs.clear();
  for (auto& [dialog, job] : open) {
    gtk_native_dialog_destroy(dialog);
    answer_dialog(*job, -1);
    g_object_unref(dialog);
  }
}

int api_run_file_dialog(const VarnwickShellDialogRequest* request, char** path) {
  if (path) *path = nullptr;
  if (!request || !path || (request->filter_count > 0 && !request->filters)) return -1;
  Shell& s = shell();
  // From the main thread the wait below would hold up the very loop that must open the dialog.
  GThread* main_thread = s.main_thread.load();
  if (!main_thread || main_thread == g_thread_self() || !s.takes_dialogs.load()) return -1;
  try {
    auto job = std::make_unique<DialogJob>();
    job->kind = request->kind;
    job->parent = request->parent_window;
    job->title = request->title ? request->title : "";
    if (request->start_folder) job->start_folder = request->start_folder;
    if (request->proposed_name) job->proposed_name = request->proposed_name;
    for (std::size_t i = 0; i < request->filter_count; ++i) {
      const VarnwickShellFileFilter& f = request->filters[i];
      if (f.extension_count > 0 && !f.extensions) return -1;
      DialogJob::Filter& filter = job->filters.emplace_back();
      filter.label = f.label ? f.label : "";
      for (std::size_t k = 0; k < f.extension_count; ++k) {
        if (f.extensions[k]) filter.extensions.emplace_back(f.extensions[k]);
      }
    }
    std::future<DialogJob::Answer> answer = job->answer.get_future();
    // A window closed between the check above and this idle leaves the wait unanswered; the
    // process ends with its loop then, so the worker is never resumed into a torn-down shell.
    g_idle_add_full(G_PRIORITY_DEFAULT, open_dialog_on_loop, job.release(), nullptr);
    DialogJob::Answer got = answer.get();
    if (got.code == 1) *path = g_strdup(got.path.c_str());
    return got.code;
  } catch (...) {
    return -1;
  }
}

void api_free_text(char* text) { g_free(text); }

}  // namespace varnwick::shell
