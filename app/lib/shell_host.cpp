#include "app/lib/shell_host.h"

#include <fmt/format.h>

#include "engine/core/strict_json.h"

namespace varnwick::app {

namespace {
// Text that is not UTF-8 must not stop a reply; it is replaced rather than thrown on.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct HostState {
  Dispatcher* dispatcher;
  const VarnwickShellApi* api;
};

int dispatch_from_module(void* user, const char* name, const char* args_json, std::uint64_t call_id) {
  auto* host = static_cast<HostState*>(user);
  try {
    return dispatch_shell_call(*host->dispatcher, std::make_unique<ShellReply>(*host->api, call_id), name,
                               args_json);
  } catch (...) {
    // Nothing may unwind into the module; a call that cannot even be queued is answered as lost.
    host->api->reply(call_id, 0, "\"the command could not be started\"");
    return 1;
  }
}
}  // namespace

void ShellEventSink::emit(std::string_view event, const Json& payload) {
  api_->emit(std::string(event).c_str(), to_text(payload).c_str());
}

void ShellReply::resolve(Json value) { api_->reply(call_id_, 1, to_text(value).c_str()); }
void ShellReply::reject(Json value) { api_->reply(call_id_, 0, to_text(value).c_str()); }

VarnwickShellHost make_shell_host(Dispatcher& dispatcher, const VarnwickShellApi& api) {
  // Lives as long as the process, like the window it serves.
  auto* state = new HostState{&dispatcher, &api};
  return VarnwickShellHost{state, dispatch_from_module};
}

int dispatch_shell_call(Dispatcher& dispatcher, std::unique_ptr<ReplyChannel> reply, const char* name,
                        const char* args_json) {
  if (name == nullptr || !dispatcher.has_command(name)) return 0;
  auto args = json::parse_strict(args_json != nullptr ? args_json : "{}");
  if (!args) {
    reply->reject(Json(fmt::format("invalid args for command `{}`: {}", name, args.error())));
    return 1;
  }
  CommandCall call{name, std::move(*args), std::move(reply), nullptr};
  return dispatcher.dispatch_command(call) ? 1 : 0;
}

}  // namespace varnwick::app
