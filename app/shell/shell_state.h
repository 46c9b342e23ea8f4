// What the parts of the shell share: its origin, the state of the one window and the functions
// each part offers the others. Nothing here leaves libvarnwick-shell.so.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/shell/shell_api.h"

namespace varnwick::shell {

inline constexpr const char* kScheme = "varnwick";
inline constexpr const char* kHost = "localhost";
inline constexpr const char* kStartUri = "varnwick://localhost/";
inline constexpr std::string_view kOriginPrefix = "varnwick://localhost/";
inline constexpr const char* kChannel = "varnwick";

// What goes back to the page, in the order it was asked for.
struct Delivery {
  bool is_event = false;
  std::uint64_t call_id = 0;
  bool ok = false;
  std::string event;
  std::string json;
};

struct PendingCall {
  std::uint64_t page_id;
  std::uint64_t generation;  // the document the call came from
};

// A dialog asked for by a worker, copied so that nothing of the caller is touched on the main
// loop. The worker waits on `answer`.
struct DialogJob {
  struct Filter {
    std::string label;
    std::vector<std::string> extensions;
  };
  int kind = VARNWICK_SHELL_DIALOG_FOLDER;
  void* parent = nullptr;
  std::string title;
  std::optional<std::string> start_folder;
  std::vector<Filter> filters;
  std::optional<std::string> proposed_name;

  struct Answer {
    int code = -1;
    std::string path;
  };
  std::promise<Answer> answer;
};

struct Shell {
  const VarnwickShellContext* context = nullptr;
  const VarnwickShellHost* host = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // Main thread only.
  std::string key;  // the bridge script's, see bridge_script.h
  JSCValue* whole_text = nullptr;  // kWholeTextScript in the context of the last message read
  std::uint64_t next_call_id = 0;
  std::uint64_t generation = 0;
  std::unordered_map<std::uint64_t, PendingCall> pending;
  std::unordered_map<GtkNativeDialog*, std::unique_ptr<DialogJob>> open_dialogs;

  // The thread that runs the GTK main loop, and whether that loop still takes dialogs.
  std::atomic<GThread*> main_thread{nullptr};
  std::atomic<bool> takes_dialogs{false};

  std::mutex queue_mutex;
  std::deque<Delivery> queue;  // guarded by queue_mutex
  bool drain_scheduled = false;  // guarded by queue_mutex
};

// shell.cpp
Shell& shell();
bool from_our_origin(const char* uri);

// delivery.cpp
void api_reply(std::uint64_t call_id, int ok, const char* json_text);
void api_emit(const char* event_name, const char* payload_json);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer);

// page_calls.cpp
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer);

// asset_scheme.cpp
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

// refusals.cpp
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer);
gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer);

// file_dialogs.cpp
void close_open_dialogs();
int api_run_file_dialog(const VarnwickShellDialogRequest* request, char** path);
void api_free_text(char* text);

// automation.cpp
#ifdef VARNWICK_AUTOMATION
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer);
#endif

// window.cpp
int api_show_startup_message(const char* title, const char* text);
int api_build_window(const VarnwickShellContext* context, const VarnwickShellHost* host, int automation,
                     char* error, std::size_t error_size);
int api_run_event_loop();

}  // namespace varnwick::shell
