// The desktop shell: the GTK window "main", its WebKitGTK view serving the embedded front end
// through our own URI scheme, and the command bridge between page and host.
//
// One file a part: window.cpp builds the window and runs its loop, page_calls.cpp takes the page's
// calls to the host, delivery.cpp brings replies and events back, asset_scheme.cpp serves the
// front end, refusals.cpp keeps the page from what it may not do, file_dialogs.cpp opens the
// desktop's dialogs for workers and automation.cpp lets WebDriver drive the view; shell_state.h
// holds what they share. Here: the one state and the table of functions the executable loads.
#include <string_view>

#include "app/shell/shell_api.h"
#include "app/shell/shell_state.h"

namespace varnwick::shell {

// Never destroyed: workers may still call reply() while the process exits.
Shell& shell() {
  static Shell* s = new Shell;
  return *s;
}

bool from_our_origin(const char* uri) {
  return uri && std::string_view(uri).starts_with(kOriginPrefix);
}

namespace {

const VarnwickShellApi kApi = {
    VARNWICK_SHELL_ABI_VERSION, api_show_startup_message, api_build_window, api_run_event_loop, api_reply,
    api_emit, api_run_file_dialog, api_free_text,
};

}  // namespace
}  // namespace varnwick::shell

extern "C" __attribute__((visibility("default"))) const VarnwickShellApi* varnwick_shell_entry(void) {
  return &varnwick::shell::kApi;
}
