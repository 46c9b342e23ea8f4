// A stand-in for the program's start-up that drives the shell module alone: it builds the real
// application context, loads libvarnwick-shell.so from beside itself and answers just enough
// commands for the end-to-end tests of the window and bridge:
//   cancel_scan               resolves with null
//   e2e_emit {event, payload} emits the event, then resolves with null, both from a worker thread
//   e2e_dialog_on_main_thread asks for a folder dialog from the main thread itself and resolves
//                             with run_file_dialog's answer (which must be a refusal, -1)
//   anything else             not handled ("Command NAME not found")
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/lib/app_context.h"
#include "app/shell/shell_api.h"

namespace {

const VarnwickShellApi* g_api = nullptr;

int dispatch(void*, const char* name_data, std::size_t name_size, const char* args_data, std::size_t args_size,
             std::uint64_t call_id, void* window) {
  const std::string_view name(name_data, name_size);
  if (name == "cancel_scan") {
    g_api->reply(call_id, 1, "null");
    return 1;
  }
  if (name == "e2e_dialog_on_main_thread") {
    VarnwickShellDialogRequest request{};
    request.kind = VARNWICK_SHELL_DIALOG_FOLDER;
    request.parent_window = window;
    request.title = "main thread";
    char* path = nullptr;
    const int answer = g_api->run_file_dialog(&request, &path);
    g_api->free_text(path);
    g_api->reply(call_id, 1, std::to_string(answer).c_str());
    return 1;
  }
  if (name == "e2e_emit") {
    const auto args = nlohmann::json::parse(std::string_view(args_data, args_size), nullptr, false);
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      g_api->reply(call_id, 0, "\"invalid args\"");
      return 1;
    }
    std::thread([event = args["event"].get<std::string>(),
                 payload = args.value("payload", nlohmann::json()).dump(), call_id] {
      g_api->emit(event.c_str(), payload.c_str());
      g_api->reply(call_id, 1, "null");
    }).detach();
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  std::error_code ec;
  const auto module = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / VARNWICK_SHELL_MODULE_NAME;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "test host: %s\n", dlerror());
    return 2;
  }
  auto entry = reinterpret_cast<VarnwickShellEntryFn>(dlsym(handle, VARNWICK_SHELL_ENTRY_SYMBOL));
  g_api = entry ? entry() : nullptr;
  if (!g_api || g_api->abi_version != VARNWICK_SHELL_ABI_VERSION) {
    std::fprintf(stderr, "test host: %s has no usable entry\n", module.c_str());
    return 2;
  }
  const varnwick::app::AppContext context = varnwick::app::build_app_context();
  const VarnwickShellContext shell_context = context.shell_context();
  const VarnwickShellHost host{nullptr, &dispatch};
  char error[256] = {};
  if (!g_api->build_window(&shell_context, &host, automation ? 1 : 0, error, sizeof error)) {
    std::fprintf(stderr, "test host: %s\n", error);
    return 1;
  }
  return g_api->run_event_loop();
}
