/*
 * Starts a tool as a child process and turns its wait status into one number, and reads the
 * calling process's own peak memory from Linux's /proc.
 */
#include "bench/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

namespace varnwick::bench {

int run_process(const std::vector<std::string>& args, const std::string& stdout_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit code, so it gives -1 as a failed start does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int print_peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      // Skips the six characters of the label; stol passes over the blanks and stops before the
      // unit.
      std::printf("%ld\n", std::stol(line.substr(6)));
      return 0;
    }
  }
  return 1;
}

}  // namespace varnwick::bench
