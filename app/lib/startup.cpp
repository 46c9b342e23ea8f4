#include "app/lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "app/dialogs/file_dialogs.h"
#include "app/dialogs/shell_file_dialogs.h"
#include "app/lib/app_context.h"
#include "app/lib/dispatcher.h"
#include "app/lib/managed_states.h"
#include "app/lib/shell_host.h"
#include "app/lib/shell_module.h"
#include "app/lib/startup_args.h"
#include "app/lib/startup_message.h"
#include "app/lib/startup_thread.h"
#include "app/lib/version.h"
#include "app/lib/worker_pool.h"
#include "engine/platform/os.h"

namespace varnwick::app {

namespace {

// Ends the process without running static destructors: command tasks and the window module's
// threads may still be running and must not see objects torn down under them.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void write_error_line(std::string_view prefix, std::string_view text) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(text.size()),
               text.data());
}

// The localized box; shown only through the window module, and only when a display opens.
// Without the module no box can be shown, so its text goes to standard error, a line of the
// box a line there.
void show_startup_error(const ShellModule* module, bool runtime_missing) {
  std::string text = startup_error_text(user_ui_language(), runtime_missing);
  if (module == nullptr) {
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  module->api().show_startup_message(std::string(kStartupErrorCaption).c_str(), text.c_str());
}

[[noreturn]] void startup_error(const ShellModule* module, std::string_view display_text) {
  write_error_line("Varnwick: ", display_text);
  show_startup_error(module, false);
  end_process(1);
}

void print_version() {
  std::string line = std::string(version_line()) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    int error = errno;
    write_error_line("Varnwick: failed printing to stdout: ", std::system_category().message(error));
    end_process(101);
  }
}

std::string module_path_beside(const std::string& executable) {
  return executable.substr(0, executable.rfind('/') + 1) + VARNWICK_SHELL_MODULE_NAME;
}

}  // namespace

void run(const std::vector<std::string>& all_args) {
  Arguments args(all_args);
  if (is_version_request(args)) {
    print_version();
    return;
  }

  // The window module sits beside the executable, so the executable's path comes first: without
  // it the module cannot be looked for, and the failure is that of the path, not of the runtime.
  auto executable = platform::realpath("/proc/self/exe");
  if (!executable) startup_error(nullptr, std::system_category().message(executable.error().number));

  auto loaded = ShellModule::load(module_path_beside(*executable));
  if (!loaded) {
    write_error_line("Varnwick: WebView2: ", loaded.error());
    show_startup_error(nullptr, /*runtime_missing=*/true);
    end_process(2);
  }
  std::shared_ptr<ShellModule> module = std::move(*loaded);
  const VarnwickShellApi& api = module->api();

  bool automation = false;
#ifdef VARNWICK_AUTOMATION
  if (!args.empty() && args[0] == "--automation") {
    automation = true;
    args = args.subspan(1);
  }
#endif

  auto named = read_data_dir_argument(args, is_absolute_path);
  if (!named) startup_error(module.get(), named.error());
  std::string data_directory;
  if (*named) {
    data_directory = std::move(**named);
  } else {
    auto fallback = default_data_directory(*executable);
    if (!fallback) startup_error(module.get(), fallback.error().display());
    data_directory = std::move(*fallback);
  }

  std::string proc_root = "/proc";
#ifdef VARNWICK_AUTOMATION
  // The end-to-end tests show a driven program game clients of their own making.
  if (automation) {
    auto fake_root = platform::environment("VARNWICK_AUTOMATION_PROC_ROOT");
    if (fake_root && is_absolute_path(*fake_root)) proc_root = std::move(*fake_root);
  }
#endif

  // Everything from here on serves the window and lives until the process ends.
  install_file_dialogs(std::make_shared<ShellFileDialogs>(api));
  auto states = std::make_shared<ManagedStates>(std::move(data_directory), std::make_shared<HostSystemProbe>(proc_root));
  auto* dispatcher = new Dispatcher(states, std::make_shared<ShellEventSink>(api), std::make_shared<WorkerPool>());
  auto* host = new ShellHost(*dispatcher, api);

  AppContext* context = nullptr;
  auto built = run_on_startup_thread([&context] { context = new AppContext(build_app_context()); });
  if (!built) {
    if (built.error() == StartupThreadFailure::not_started) {
      write_error_line("Varnwick: ", "failed to spawn the start-up thread");
    } else {
      write_error_line("Varnwick: ", "the generated application context panicked during creation");
    }
    end_process(101);
  }
  auto* shell_context = new VarnwickShellContext(context->shell_context());

  char error[1024] = {};
  if (api.build_window(shell_context, host->table(), automation ? 1 : 0, error, sizeof error) == 0) {
    error[sizeof error - 1] = '\0';
    startup_error(module.get(), error[0] != '\0' ? error : "the window could not be built");
  }
  api.run_event_loop();
  end_process(0);
}

int app_entry(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  run(args);
  return 0;
}

}  // namespace varnwick::app
