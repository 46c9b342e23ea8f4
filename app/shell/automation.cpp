// Automation: a WebDriver session drives the window's own view (builds with automation only).
#include <cstdio>

#include "app/shell/shell_state.h"

#ifdef VARNWICK_AUTOMATION
namespace varnwick::shell {
namespace {

// Hands the session the window's existing view instead of creating one, so automation acts on the
// page the user would see.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return shell().view; }

}  // namespace

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  const VarnwickShellContext* context = shell().context;
  WebKitApplicationInfo* info = webkit_application_info_new();
  // Parts that sscanf does not reach keep their zero: "2.5" gives 2, 5, 0, and a missing version
  // gives 0, 0, 0.
  unsigned major = 0, minor = 0, micro = 0;
  if (context->version) std::sscanf(context->version, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_name(info, context->product_name);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  // The session holds its own reference, so this one can go.
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace varnwick::shell
#endif
