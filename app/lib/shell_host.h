// The executable's side of the command bridge: calls from the page go to the dispatcher,
// replies and events go back through the window module.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "app/lib/dispatcher.h"
#include "app/lib/event_sink.h"
#include "app/shell/shell_api.h"

namespace varnwick::app {

// Events sent through the module's emit.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(const VarnwickShellApi& api) : api_(&api) {}
  void emit(std::string_view event, const Json& payload) override;

 private:
  const VarnwickShellApi* api_;
};

// The reply channel of one call from the page.
class ShellReply final : public ReplyChannel {
 public:
  ShellReply(const VarnwickShellApi& api, std::uint64_t call_id) : api_(&api), call_id_(call_id) {}
  void resolve(Json value) override;
  void reject(Json value) override;

 private:
  const VarnwickShellApi* api_;
  std::uint64_t call_id_;
};

// Hands the module's command calls to `dispatcher`. Must outlive the event loop, as must the
// dispatcher and the module.
class ShellHost {
 public:
  ShellHost(Dispatcher& dispatcher, const VarnwickShellApi& api);
  ShellHost(const ShellHost&) = delete;
  ShellHost& operator=(const ShellHost&) = delete;

  // The table the module's build_window takes.
  const VarnwickShellHost* table() const { return &table_; }

 private:
  static int dispatch(void* user, const char* name, std::size_t name_size, const char* args_json,
                      std::size_t args_size, std::uint64_t call_id, void* window);

  Dispatcher* dispatcher_;
  const VarnwickShellApi* api_;
  VarnwickShellHost table_;
};

// One call as the module delivers it, from `window`; 1 when taken, 0 for an unknown name.
// Name and arguments are taken whole, every byte: a name is matched byte for byte, and
// arguments that are not valid JSON (a NUL or text that is not UTF-8 included) are refused with
// "invalid args for command `C`: " and the reason.
int dispatch_shell_call(Dispatcher& dispatcher, std::unique_ptr<ReplyChannel> reply, std::string_view name,
                        std::string_view args_json, WindowHandle window);

}  // namespace varnwick::app
