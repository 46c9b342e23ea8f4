// A window module of the first ABI (no dialogs) as an old build would leave it beside the
// program: complete and working for its own version, so only the version check can refuse it.
#include <cstddef>
#include <cstdint>

namespace {

struct FirstAbiTable {
  std::uint32_t abi_version;
  int (*show_startup_message)(const char*, const char*);
  int (*build_window)(const void*, const void*, int, char*, std::size_t);
  int (*run_event_loop)();
  void (*reply)(std::uint64_t, int, const char*);
  void (*emit)(const char*, const char*);
};

int show_startup_message(const char*, const char*) { return 0; }
int build_window(const void*, const void*, int, char*, std::size_t) { return 1; }
int run_event_loop() { return 0; }
void reply(std::uint64_t, int, const char*) {}
void emit(const char*, const char*) {}

const FirstAbiTable kTable{1, show_startup_message, build_window, run_event_loop, reply, emit};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* varnwick_shell_entry() { return &kTable; }
