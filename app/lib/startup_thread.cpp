/*
 * Runs a callable on a pthread with an explicit stack size and reports a failed start or an
 * escaped exception as an error value.
 */
#include "app/lib/startup_thread.h"

#include <pthread.h>

namespace varnwick::app {

namespace {
struct StartupJob {
  std::move_only_function<void()> work;
  bool panicked = false;
};

void* run_job(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  // An exception leaving a thread's start function would end the process, so it becomes a flag.
  try {
    job->work();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}
}  // namespace

std::expected<void, StartupThreadFailure> run_on_startup_thread(std::move_only_function<void()> work) {
  StartupJob job{std::move(work)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(StartupThreadFailure::not_started);
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kStartupThreadStack) == 0 &&
                 pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(StartupThreadFailure::not_started);
  // `job` lives on this stack frame, so the thread must end before the function returns.
  pthread_join(thread, nullptr);
  if (job.panicked) return std::unexpected(StartupThreadFailure::panicked);
  return {};
}

}  // namespace varnwick::app
