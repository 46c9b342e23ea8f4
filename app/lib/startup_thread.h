// The start-up thread that builds the application context: a thread of its own with an 8 MiB
// stack, so that building does not depend on the main thread's stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

namespace varnwick::app {

inline constexpr std::size_t kStartupThreadStack = 8 * 1024 * 1024;

enum class StartupThreadFailure {
  not_started,  // the thread could not be created
  panicked,     // `work` threw
};

// Runs `work` on a new thread with a kStartupThreadStack stack and waits for it to end.
std::expected<void, StartupThreadFailure> run_on_startup_thread(std::move_only_function<void()> work);

}  // namespace varnwick::app
