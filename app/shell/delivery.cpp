// Delivery to the page: replies and events from any thread, queued and handed to the page on
// the main loop in the order they were asked for; a reply to a page that has gone is dropped.
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "app/shell/js_text.h"
#include "app/shell/shell_state.h"

namespace varnwick::shell {
namespace {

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

}  // namespace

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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) ++shell().generation;
}

}  // namespace varnwick::shell
