#include "app/lib/shell_module.h"

#include <dlfcn.h>

namespace varnwick::app {

namespace {
std::string loader_error(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}
}  // namespace

std::expected<std::shared_ptr<ShellModule>, std::string> ShellModule::load(const std::string& path) {
  dlerror();
  // RTLD_NOW: a library the module needs but the system lacks must fail here, not mid-run.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loader_error("cannot load the window module"));
  void* symbol = dlsym(handle, VARNWICK_SHELL_ENTRY_SYMBOL);
  if (symbol == nullptr) return std::unexpected(loader_error("the window module has no entry point"));
  auto entry = reinterpret_cast<VarnwickShellEntryFn>(symbol);
  const VarnwickShellApi* api = entry();
  // The version comes first: a table of another version may be shorter than the fields read next.
  if (api == nullptr || api->abi_version != VARNWICK_SHELL_ABI_VERSION || api->show_startup_message == nullptr ||
      api->build_window == nullptr || api->run_event_loop == nullptr || api->reply == nullptr ||
      api->emit == nullptr || api->run_file_dialog == nullptr || api->free_text == nullptr) {
    return std::unexpected(path + ": incompatible window module");
  }
  return std::shared_ptr<ShellModule>(new ShellModule(api));
}

}  // namespace varnwick::app
