/* The window module's C interface: libvarnwick-shell.so holds GTK and WebKitGTK so that the
 * executable itself links neither and `--version` works where they are missing. The executable
 * dlopen()s the module (beside itself), looks up VARNWICK_SHELL_ENTRY_SYMBOL with dlsym() and
 * calls it to get the function table below. Plain C so that no C++ object crosses the edge.
 *
 * Threads: show_startup_message, build_window and run_event_loop are called on the main thread
 * (the thread that owns GTK). reply and emit may be called from any thread at any time; they are
 * queued and delivered to the page on the GTK main loop in the order in which they were called.
 * run_file_dialog is called from a worker thread, never from the main thread.
 * Nothing here throws or aborts on bad input; text is UTF-8 and zero-terminated, except the name
 * and arguments of a command call, which come as pointer and length (see dispatch). */
#ifndef VARNWICK_APP_SHELL_SHELL_API_H
#define VARNWICK_APP_SHELL_SHELL_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNWICK_SHELL_MODULE_NAME "libvarnwick-shell.so"
#define VARNWICK_SHELL_ENTRY_SYMBOL "varnwick_shell_entry"
/* Raised whenever a table below changes. The executable accepts only a module of its own version:
 * the host table it hands over is read by the module, so neither side can tell an older or newer
 * layout of the other apart. Both are built from the same tree. */
#define VARNWICK_SHELL_ABI_VERSION 3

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
  /* One command call from the page: name, its arguments as JSON text (normally an object; "{}"
   * when the page passed none, but the page may send any JSON value) and an id to answer through
   * reply(). Called on the main thread; must not block.
   * Name and arguments are the page's texts whole, as bytes with their length, not
   * zero-terminated: a NUL inside is part of the text, and a lone surrogate (which UTF-8 cannot
   * hold) is written in its three-byte generalised form, so such a text is not UTF-8 and must
   * be refused rather than read in part.
   * Returns 1 when the call was taken (reply will follow, exactly once, possibly from inside this
   * call) or 0 when no command has that name: the shell then rejects the call with
   * "Command NAME not found" and no reply must follow. window identifies the window the call came
   * from, to be handed back as a dialog's parent_window; it is opaque to the host. */
  int (*dispatch)(void* user, const char* name, size_t name_size, const char* args_json, size_t args_size,
                  uint64_t call_id, void* window);
} VarnwickShellHost;

/* One file filter of a dialog: a label and the extensions it lets through, without the dot. */
typedef struct VarnwickShellFileFilter {
  const char* label;
  const char* const* extensions;
  size_t extension_count;
} VarnwickShellFileFilter;

enum {
  VARNWICK_SHELL_DIALOG_FOLDER = 0,    /* choose an existing folder */
  VARNWICK_SHELL_DIALOG_OPEN_FILE = 1, /* choose one existing file */
  VARNWICK_SHELL_DIALOG_SAVE_FILE = 2  /* choose a file name to save to (overwriting is confirmed) */
};

/* A dialog as run_file_dialog opens it. Every pointer may be NULL where it makes sense: no
 * parent (or a window that is gone) opens the dialog without one, no title is an empty one, no
 * start folder leaves the choice to the toolkit, proposed_name is used only for saving. */
typedef struct VarnwickShellDialogRequest {
  int kind; /* VARNWICK_SHELL_DIALOG_* */
  void* parent_window; /* a window as dispatch passed it */
  const char* title;
  const char* start_folder;
  const VarnwickShellFileFilter* filters;
  size_t filter_count;
  const char* proposed_name;
} VarnwickShellDialogRequest;

typedef struct VarnwickShellApi {
  uint32_t abi_version; /* VARNWICK_SHELL_ABI_VERSION of the module */

  /* Shows a modal error box with the title and text when a display can be opened and returns 1
   * once the user closed it; returns 0 at once when there is no display. Lines are separated by
   * "\n"; a "\r" before it is dropped. Usable before (and without) build_window. */
  int (*show_startup_message)(const char* title, const char* text);

  /* Builds the window from the context: GTK application, window "main", web view, asset scheme
   * and command bridge, loading the entry page. automation != 0 lets a WebDriver session drive the
   * window (WebKitWebDriver starts the program with "--automation"); a module built without
   * VARNWICK_AUTOMATION refuses it with an error. Returns 1 on success; 0 with a one-line reason
   * in error[0..error_size) otherwise (for instance when no display can be opened). The context
   * and host must outlive the loop. */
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

  /* Opens the dialog of the request modally on the GTK main loop and blocks the calling thread
   * until the user decides; the main loop (and with it the window and the bridge) goes on
   * meanwhile. Returns 1 with the chosen file-system path in *path (release it with free_text),
   * 0 when the user cancelled, -1 when no dialog can be shown (no window, the window is closing,
   * a call from the main thread itself, which would wait on itself) or the choice is not a local
   * file-system path. *path is set to NULL unless 1 is returned. Thread-safe. */
  int (*run_file_dialog)(const VarnwickShellDialogRequest* request, char** path);

  /* Releases text the module handed out. NULL is ignored. */
  void (*free_text)(char* text);
} VarnwickShellApi;

/* The module's one exported symbol. */
typedef const VarnwickShellApi* (*VarnwickShellEntryFn)(void);
const VarnwickShellApi* varnwick_shell_entry(void);

#ifdef __cplusplus
}
#endif

#endif
