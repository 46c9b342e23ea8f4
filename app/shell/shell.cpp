// The desktop shell: the GTK window "main", its WebKitGTK view serving the embedded front end
// through our own URI scheme, and the command bridge between page and host.
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/shell/bridge_script.h"
#include "app/shell/js_text.h"
#include "app/shell/shell_api.h"
#include "engine/core/hex_text.h"

namespace varnwick::shell {
namespace {

constexpr const char* kScheme = "varnwick";
constexpr const char* kHost = "localhost";
constexpr const char* kStartUri = "varnwick://localhost/";
constexpr std::string_view kOriginPrefix = "varnwick://localhost/";
constexpr const char* kChannel = "varnwick";
constexpr double kMaxPageId = 9007199254740991.0;  // largest integer a JS number holds exactly
constexpr std::size_t kKeyBytes = 16;
// Every connection of the web view goes to this proxy, and nothing can listen on port 0: so no
// connection reaches anything, and no host name of a request is resolved here.
constexpr const char* kNowhereProxy = "http://127.0.0.1:0";

// The page's text as UTF-8, lone surrogates in the generalised three-byte form. Evaluated in the
// context that a message is read into on our side, never in the page.
constexpr const char* kWholeTextScript = R"js((s) => {
  const out = new Uint8Array(s.length * 3);
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    let c = s.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        i++;
      }
    }
    if (c < 0x80) {
      out[n++] = c;
    } else if (c < 0x800) {
      out[n++] = 0xC0 | (c >> 6);
      out[n++] = 0x80 | (c & 0x3F);
    } else if (c < 0x10000) {
      out[n++] = 0xE0 | (c >> 12);
      out[n++] = 0x80 | ((c >> 6) & 0x3F);
      out[n++] = 0x80 | (c & 0x3F);
    } else {
      out[n++] = 0xF0 | (c >> 18);
      out[n++] = 0x80 | ((c >> 12) & 0x3F);
      out[n++] = 0x80 | ((c >> 6) & 0x3F);
      out[n++] = 0x80 | (c & 0x3F);
    }
  }
  return out.subarray(0, n);
})js";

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

// Never destroyed: workers may still call reply() while the process exits.
Shell& shell() {
  static Shell* s = new Shell;
  return *s;
}

bool from_our_origin(const char* uri) {
  return uri && std::string_view(uri).starts_with(kOriginPrefix);
}

void write_error(char* error, std::size_t error_size, const char* text) {
  if (error && error_size > 0) std::snprintf(error, error_size, "%s", text);
}

// ---- delivery to the page ----------------------------------------------------------------------

void evaluate(const std::string& script) {
  Shell& s = shell();
  if (!s.view) return;
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void deliver(const Delivery& d) {
  Shell& s = shell();
  if (d.is_event) {
    evaluate("window.__varnwick_native&&window.__varnwick_native.deliver(" + js_string_literal(d.event) + "," +
             js_string_literal(d.json) + ")");
    return;
  }
  auto it = s.pending.find(d.call_id);
  if (it == s.pending.end()) return;
  const PendingCall call = it->second;
  s.pending.erase(it);
  if (call.generation != s.generation) return;  // the page that asked is gone
  evaluate("window.__varnwick_native&&window.__varnwick_native.settle(" + std::to_string(call.page_id) + "," +
           (d.ok ? "true" : "false") + "," + js_string_literal(d.json) + ")");
}

gboolean drain_queue(gpointer) {
  Shell& s = shell();
  std::deque<Delivery> batch;
  {
    std::lock_guard lock(s.queue_mutex);
    batch.swap(s.queue);
    s.drain_scheduled = false;
  }
  for (const Delivery& d : batch) deliver(d);
  return G_SOURCE_REMOVE;
}

void enqueue(Delivery d) {
  Shell& s = shell();
  std::lock_guard lock(s.queue_mutex);
  s.queue.push_back(std::move(d));
  if (!s.drain_scheduled) {
    s.drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

void api_reply(std::uint64_t call_id, int ok, const char* json_text) {
  Delivery d;
  d.call_id = call_id;
  d.ok = ok != 0;
  d.json = json_text ? json_text : "null";
  enqueue(std::move(d));
}

void api_emit(const char* event_name, const char* payload_json) {
  if (!event_name) return;
  Delivery d;
  d.is_event = true;
  d.event = event_name;
  d.json = payload_json ? payload_json : "null";
  enqueue(std::move(d));
}

// ---- calls from the page -----------------------------------------------------------------------

// The number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // one per lead byte
    if (c >= 0xF0) ++units;           // and a second one for what needs a surrogate pair
  }
  return units;
}

// The text of a string value with its lone surrogates kept (see kWholeTextScript).
bool whole_text_bytes(JSCValue* value, std::string& out) {
  Shell& s = shell();
  JSCContext* context = jsc_value_get_context(value);
  // The cached function keeps its context alive, so a context at the same address is the same.
  if (!s.whole_text || jsc_value_get_context(s.whole_text) != context) {
    if (s.whole_text) g_object_unref(s.whole_text);
    s.whole_text = jsc_context_evaluate(context, kWholeTextScript, -1);
    if (s.whole_text && !jsc_value_is_function(s.whole_text)) {
      g_object_unref(s.whole_text);
      s.whole_text = nullptr;
    }
    if (!s.whole_text) return false;
  }
  JSCValue* bytes = jsc_value_function_call(s.whole_text, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  bool ok = bytes && jsc_value_is_typed_array(bytes) &&
            jsc_value_typed_array_get_type(bytes) == JSC_TYPED_ARRAY_UINT8;
  if (ok) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &size));
    out.assign(data ? data : "", data ? size : 0);
  }
  if (bytes) g_object_unref(bytes);
  jsc_context_clear_exception(context);
  return ok;
}

// A string member of a message, whole. The engine's conversion to UTF-8 keeps a NUL but stops
// at the first lone surrogate, which UTF-8 cannot hold; such text is taken again with each lone
// surrogate in the generalised form, so that what reads it sees it is not UTF-8 instead of
// reading the part before it.
bool string_member(JSCValue* message, const char* name, std::string& out) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  bool ok = v && jsc_value_is_string(v);
  if (ok) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    ok = bytes != nullptr;
    if (ok) out.assign(data ? data : "", size);
    if (bytes) g_bytes_unref(bytes);
  }
  if (ok) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    ok = length && jsc_value_is_number(length);
    if (ok && jsc_value_to_double(length) != static_cast<double>(utf16_length(out))) ok = whole_text_bytes(v, out);
    if (length) g_object_unref(length);
  }
  if (v) g_object_unref(v);
  return ok;
}

bool id_member(JSCValue* message, std::uint64_t& out) {
  JSCValue* v = jsc_value_object_get_property(message, "id");
  bool ok = v && jsc_value_is_number(v);
  if (ok) {
    const double d = jsc_value_to_double(v);
    ok = std::isfinite(d) && d >= 1 && d <= kMaxPageId && std::floor(d) == d;
    if (ok) out = static_cast<std::uint64_t>(d);
  }
  if (v) g_object_unref(v);
  return ok;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) {
  Shell& s = shell();
  // The page's own promise for the post is only an acknowledgement; answers come through settle.
  JSCValue* ack = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);

  if (!s.view || !from_our_origin(webkit_web_view_get_uri(s.view))) return TRUE;
  if (!jsc_value_is_object(message)) return TRUE;
  // A message without the bridge's key came from a subframe or went round the bridge. It is
  // dropped unanswered: its id may be one the top frame's bridge is waiting on.
  std::string key;
  if (!string_member(message, "key", key) || s.key.empty() || key != s.key) return TRUE;
  std::uint64_t page_id = 0;
  std::string name, args;
  if (!id_member(message, page_id) || !string_member(message, "name", name) ||
      !string_member(message, "args", args)) {
    return TRUE;
  }

  const std::uint64_t call_id = ++s.next_call_id;
  s.pending.emplace(call_id, PendingCall{page_id, s.generation});
  const bool handled = s.host && s.host->dispatch &&
                       s.host->dispatch(s.host->user, name.data(), name.size(), args.data(), args.size(), call_id,
                                        s.window) != 0;
  if (!handled) api_reply(call_id, 0, js_string_literal("Command " + name + " not found").c_str());
  return TRUE;
}

// ---- the asset scheme --------------------------------------------------------------------------

struct ServedAsset {
  const VarnwickShellContext* context;
  VarnwickShellAsset asset;
};

void release_served(gpointer data) {
  auto* served = static_cast<ServedAsset*>(data);
  served->context->release_asset(served->context->asset_table, &served->asset);
  delete served;
}

void refuse_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const VarnwickShellContext* context = shell().context;
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool ours = uri && g_uri_get_host(uri) && std::strcmp(g_uri_get_host(uri), kHost) == 0;
  std::string path = ours ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  auto* served = new ServedAsset{context, {}};
  if (!ours || !context || !context->load_asset ||
      !context->load_asset(context->asset_table, path.c_str(), &served->asset)) {
    delete served;
    refuse_request(request);
    return;
  }
  const gsize size = served->asset.size;
  const char* mime = served->asset.mime_type;
  GBytes* bytes = g_bytes_new_with_free_func(served->asset.bytes, size, release_served, served);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (context->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", context->content_security_policy);
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- what the page may not do ------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (from_our_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Files dragged in from outside are refused before the view sees them; drags within the page
// (which have a source widget in this process) go on as usual.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(drag)) return FALSE;
  gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(drag)) return FALSE;
  gtk_drag_finish(drag, FALSE, FALSE, time);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) ++shell().generation;
}

void close_open_dialogs();

void on_window_destroy(GtkWidget*, gpointer) {
  Shell& s = shell();
  s.takes_dialogs = false;
  close_open_dialogs();
  s.view = nullptr;
  s.window = nullptr;
  s.pending.clear();
  gtk_main_quit();
}

// ---- file dialogs ------------------------------------------------------------------------------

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

// ---- automation --------------------------------------------------------------------------------

#ifdef VARNWICK_AUTOMATION
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return shell().view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  const VarnwickShellContext* context = shell().context;
  WebKitApplicationInfo* info = webkit_application_info_new();
  unsigned major = 0, minor = 0, micro = 0;
  if (context->version) std::sscanf(context->version, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_name(info, context->product_name);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}
#endif

// ---- the table's functions ---------------------------------------------------------------------

int api_show_startup_message(const char* title, const char* text) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  std::string body;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\r' && p[1] == '\n') continue;
    body += *p;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return 1;
}

// Link relations through which the engine reaches the network before any request of the page:
// a host name resolved for <link rel=dns-prefetch> (which the proxy below does not stop, the
// lookup being the engine's own) and a connection opened for <link rel=preconnect>.
constexpr const char* kLookaheadFeatures[] = {"LinkDNSPrefetch", "LinkPreconnect"};

void turn_off_lookahead(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    for (const char* off : kLookaheadFeatures) {
      if (id && std::strcmp(id, off) == 0) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// A fresh key for the bridge script, as hexadecimal text; empty when the system has no random
// bytes to give.
std::string draw_key() {
  unsigned char bytes[kKeyBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  return varnwick::lower_hex(bytes);
}

int api_build_window(const VarnwickShellContext* context, const VarnwickShellHost* host, int automation,
                     char* error, std::size_t error_size) {
  Shell& s = shell();
  if (!context || !host) {
    write_error(error, error_size, "the shell was given no context");
    return 0;
  }
  if (s.window) {
    write_error(error, error_size, "the window is already built");
    return 0;
  }
#ifndef VARNWICK_AUTOMATION
  if (automation) {
    write_error(error, error_size, "automation is not available in this build");
    return 0;
  }
#endif
  if (!gtk_init_check(nullptr, nullptr)) {
    write_error(error, error_size, "cannot open a display");
    return 0;
  }
  s.key = draw_key();
  if (s.key.empty()) {
    write_error(error, error_size, "cannot draw the command channel's key");
    return 0;
  }
  s.context = context;
  s.host = host;
  if (context->identifier) g_set_prgname(context->identifier);
  if (context->product_name) g_set_application_name(context->product_name);

  WebKitWebContext* web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, nullptr, nullptr);
  // The policy keeps page script from connecting anywhere, but a link the navigation policy then
  // refuses may already have opened a connection (and resolved its host); with every connection
  // sent to a proxy that nothing can listen on, none of them reaches anything.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(kNowhereProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web_context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);
#ifdef VARNWICK_AUTOMATION
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::varnwick", G_CALLBACK(on_script_message),
                   nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr)) {
    g_object_unref(content);
    write_error(error, error_size, "cannot register the command channel");
    return 0;
  }
  const std::string bridge_source = bridge_script(s.key);
  WebKitUserScript* bridge = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr);
  turn_off_lookahead(settings);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (context->window_label) gtk_widget_set_name(window, context->window_label);
  gtk_window_set_title(GTK_WINDOW(window), context->window_title ? context->window_title : "");
  gtk_window_set_default_size(GTK_WINDOW(window), context->window_width, context->window_height);
  GdkGeometry hints{};
  hints.min_width = context->window_min_width;
  hints.min_height = context->window_min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (context->icon_rgba && context->icon_width > 0 && context->icon_height > 0) {
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(context->icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8,
                                                   context->icon_width, context->icon_height,
                                                   context->icon_width * 4, nullptr, nullptr);
    GdkPixbuf* icon = gdk_pixbuf_copy(borrowed);
    g_object_unref(borrowed);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  s.window = window;
  s.view = view;
  s.main_thread = g_thread_self();
  s.takes_dialogs = true;
  webkit_web_view_load_uri(view, kStartUri);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_window_present(GTK_WINDOW(window));
  return 1;
}

int api_run_event_loop() {
  if (shell().window) gtk_main();
  return 0;
}

const VarnwickShellApi kApi = {
    VARNWICK_SHELL_ABI_VERSION, api_show_startup_message, api_build_window, api_run_event_loop, api_reply,
    api_emit, api_run_file_dialog, api_free_text,
};

}  // namespace
}  // namespace varnwick::shell

extern "C" __attribute__((visibility("default"))) const VarnwickShellApi* varnwick_shell_entry(void) {
  return &varnwick::shell::kApi;
}
