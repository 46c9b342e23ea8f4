// The window: the start-up message, and the window and web view built with the settings that
// keep the page to itself; the main loop.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/shell/bridge_script.h"
#include "app/shell/shell_state.h"
#include "engine/core/hex_text.h"

namespace varnwick::shell {
namespace {

constexpr std::size_t kKeyBytes = 16;
// Every connection of the web view goes to this proxy, and nothing can listen on port 0: so no
// connection reaches anything, and no host name of a request is resolved here.
constexpr const char* kNowhereProxy = "http://127.0.0.1:0";

void write_error(char* error, std::size_t error_size, const char* text) {
  if (error && error_size > 0) std::snprintf(error, error_size, "%s", text);
}

void on_window_destroy(GtkWidget*, gpointer) {
  Shell& s = shell();
  s.takes_dialogs = false;
  close_open_dialogs();
  s.view = nullptr;
  s.window = nullptr;
  s.pending.clear();
  gtk_main_quit();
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

}  // namespace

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

}  // namespace varnwick::shell
