/* The window module's C interface: libvarnwick-shell.so holds GTK and WebKitGTK so that the
 * executable itself links neither and `--version` works where they are missing. The executable
 * dlopen()s the module (beside itself), looks up VARNWICK_SHELL_ENTRY_SYMBOL with dlsym() and
 * calls it to get the function table below. Plain C so that no C++ object crosses the edge.
 *
 * Threads: show_startup_message, build_window and run_event_loop are called on the main thread
 * (the thread that owns GTK). reply and emit may be called from any thread at any time; they are
 * queued and delivered to the page on the GTK main loop in the order in which they were called.
 * Nothing here throws or aborts on bad input; text is UTF-8 and zero-terminated. */
#ifndef VARNWICK_APP_SHELL_SHELL_API_H
#define VARNWICK_APP_SHELL_SHELL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNWICK_SHELL_MODULE_NAME "libvarnwick-shell.so"
#define VARNWICK_SHELL_ENTRY_SYMBOL "varnwick_shell_entry"
/* Raised when a field is added to a table below (fields are only ever appended). */
#define VARNWICK_SHELL_ABI_VERSION 1

/* One decoded front-end file, filled by VarnwickShellContext.load_asset. */
typedef struct VarnwickShellAsset {
  const char* mime_type; /* static text, e.g. "text/html" */
  unsigned char* bytes;  /* owned by the host until release_asset */
  size_t size;
} VarnwickShellAsset;

/* The application context as the shell needs it (see app/lib/app_context.h for the host side).
 * Everything it points to stays valid until run_event_loop returns. */
typedef struct VarnwickShellContext {
  const char* product_name;       /* "Varnwick" */
  const char* version;            /* "1.1.0" */
  const char* identifier;         /* "com.ostrel.varnwick"; the GTK application id */
  const char* window_label;       /* "main" */
  const char* window_title;       /* "Varnwick" */
  int window_width, window_height;         /* initial inner size, logical pixels */
  int window_min_width, window_min_height; /* minimum inner size, logical pixels */
  const char* content_security_policy;     /* sent as the page's Content-Security-Policy header */
  /* Window icon as straight (not premultiplied) RGBA, row-major, icon_width * icon_height * 4
   * bytes; icon_rgba NULL when the program has no icon, the window then shows the theme's. */
  const unsigned char* icon_rgba;
  int icon_width, icon_height;
  /* Answers a page request for a URL path of our own origin ("/", "/assets/x.js", "" ...),
   * fallbacks included. Returns 1 and fills *out, or 0 when nothing can be served.
   * Called on the main thread. */
  void* asset_table;
  int (*load_asset)(void* asset_table, const char* url_path, VarnwickShellAsset* out);
  void (*release_asset)(void* asset_table, VarnwickShellAsset* asset);
} VarnwickShellContext;

/* The host's side of the command bridge. */
typedef struct VarnwickShellHost {
  void* user;
  /* One command call from the page: name, its argument object as JSON text ("{}" when the page
   * passed none) and an id to answer through reply(). Called on the main thread; must not block.
   * Returns 1 when the call was taken (reply will follow, exactly once, possibly from inside this
   * call) or 0 when no command has that name: the shell then rejects the call with
   * "Command NAME not found" and no reply must follow. */
  int (*dispatch)(void* user, const char* name, const char* args_json, uint64_t call_id);
} VarnwickShellHost;

typedef struct VarnwickShellApi {
  uint32_t abi_version; /* VARNWICK_SHELL_ABI_VERSION of the module */

  /* Shows a modal error box with the title and text when a display can be opened and returns 1
   * once the user closed it; returns 0 at once when there is no display. Lines are separated by
   * "\n"; a "\r" before it is dropped. Usable before (and without) build_window. */
  int (*show_startup_message)(const char* title, const char* text);

  /* Builds the window from the context: GTK application, window "main", web view, asset scheme
   * and command bridge, loading the entry page. automation != 0 lets a WebDriver session drive the
   * window; the module ignores it (and says so in the error) when it was built without automation
   * support. Returns 1 on success; 0 with a one-line reason in error[0..error_size) otherwise
   * (for instance when no display can be opened). The context and host must outlive the loop. */
  int (*build_window)(const VarnwickShellContext* context, const VarnwickShellHost* host,
                      int automation, char* error, size_t error_size);

  /* Runs the GTK main loop until the window is closed. Returns 0 then. */
  int (*run_event_loop)(void);

  /* Answers the call call_id: ok != 0 resolves the page's promise with the JSON value json_text,
   * ok == 0 rejects it with that value (an AppError object, or a JSON string for an argument
   * refusal). Unknown or already answered ids are ignored. Thread-safe. */
  void (*reply)(uint64_t call_id, int ok, const char* json_text);

  /* Sends an event ("operation-progress", "operation-finished", "operation-error") with its JSON
   * payload to every listener of the page. Thread-safe; ordered with reply(). */
  void (*emit)(const char* event_name, const char* payload_json);

  /* Appended later (ABI 2): the native folder / open / save dialogs for browse_path. They are
   * GtkFileChooserNative run on the main thread; the calling worker thread waits for the answer.
   * Check abi_version before using any field after emit. */
} VarnwickShellApi;

/* The module's one exported symbol. */
typedef const VarnwickShellApi* (*VarnwickShellEntryFn)(void);
const VarnwickShellApi* varnwick_shell_entry(void);

#ifdef __cplusplus
}
#endif

#endif
