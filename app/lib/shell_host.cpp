/*
 * Carries command calls from the window module to the dispatcher and sends the answers back
 * through the module's function table. The module calls the static dispatch with the host as user
 * pointer; it wraps the call id in a ShellReply and goes on to dispatch_shell_call, which parses
 * the arguments and hands over a CommandCall. Values travel as JSON text, with 1 marking a
 * resolved call and 0 a rejected one.
 */
#include "app/lib/shell_host.h"

#include <fmt/format.h>

#include "engine/core/strict_json.h"

namespace varnwick::app {

namespace {
// Text that is not UTF-8 must not stop a reply; it is replaced rather than thrown on.
std::string to_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

void ShellEventSink::emit(std::string_view event, const Json& payload) {
  // A view need not end in a NUL, hence the copy; both C strings are valid only until the module's
  // emit returns.
  api_->emit(std::string(event).c_str(), to_text(payload).c_str());
}

void ShellReply::resolve(Json value) { api_->reply(call_id_, 1, to_text(value).c_str()); }
void ShellReply::reject(Json value) { api_->reply(call_id_, 0, to_text(value).c_str()); }

// The table holds this object's address, so the host must stay where it was built.
ShellHost::ShellHost(Dispatcher& dispatcher, const VarnwickShellApi& api)
    : dispatcher_(&dispatcher), api_(&api), table_{this, &ShellHost::dispatch} {}

int ShellHost::dispatch(void* user, const char* name, std::size_t name_size, const char* args_json,
                        std::size_t args_size, std::uint64_t call_id, void* window) {
  auto* host = static_cast<ShellHost*>(user);
  try {
    const std::string_view name_text = name != nullptr ? std::string_view(name, name_size) : std::string_view();
    const std::string_view args_text = args_json != nullptr ? std::string_view(args_json, args_size) : "{}";
    return dispatch_shell_call(*host->dispatcher_, std::make_unique<ShellReply>(*host->api_, call_id), name_text,
                               args_text, window);
  } catch (...) {
    // Nothing may unwind into the module; a call that cannot even be queued is still answered.
    host->api_->reply(call_id, 0, "\"the command could not be started\"");
    return 1;
  }
}

int dispatch_shell_call(Dispatcher& dispatcher, std::unique_ptr<ReplyChannel> reply, std::string_view name,
                        std::string_view args_json, WindowHandle window) {
  // An unknown name returns 0 with the reply neither resolved nor rejected.
  if (!dispatcher.has_command(name)) return 0;
  auto args = json::parse_strict(args_json);
  if (!args) {
    reply->reject(Json(fmt::format("invalid args for command `{}`: {}", name, args.error())));
    // Counts as taken: the rejection above was its answer.
    return 1;
  }
  CommandCall call{std::string(name), std::move(*args), std::move(reply), window};
  return dispatcher.dispatch_command(call) ? 1 : 0;
}

}  // namespace varnwick::app
