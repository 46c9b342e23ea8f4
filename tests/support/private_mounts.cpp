/*
 * Runs a callback in a forked child that first moves into its own user and mount namespaces, and
 * carries the resulting text back over a pipe. The child sends one tagged message and exits; the
 * parent reads to end of file, reaps the child and turns the tag into an outcome. The mount
 * helpers act on the calling process's namespace, so they belong inside the callback.
 */
#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace varnwick::testing {

namespace {

bool write_whole(int fd, const std::string& text) {
  std::size_t done = 0;
  // A pipe may take only part of a long answer at once, so the loop resumes at `done` until all of
  // it is written.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_whole(fd, text);
  ::close(fd);
  return ok;
}

// Becomes root of a new user namespace (mapped onto the caller's ids) with its own mounts.
std::string enter_namespace(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // The order matters: without privileges in the parent namespace, the kernel accepts a gid_map
  // only after setgroups is denied. Each map covers one id: for uid 1000 the line is "0 1000 1",
  // so root inside is the caller outside.
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return std::string("id maps: ") + std::strerror(errno);
  }
  // Mounts made here must not propagate back to the caller's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  return {};
}

// The child's first byte says whether the namespace was had ('+') or not ('-'); the reason or
// the work's answer follows.
[[noreturn]] void run_child(int out, uid_t uid, gid_t gid, const std::function<std::string()>& work) {
  std::string refused = enter_namespace(uid, gid);
  if (!refused.empty()) {
    write_whole(out, "-" + refused);
    ::_exit(0);
  }
  std::string answer;
  try {
    answer = "+" + work();
  } catch (const std::exception& e) {
    // A third tag, '!', marks an exception. It is caught here because it must not unwind into the
    // forked copy of the test's stack.
    answer = std::string("!") + e.what();
  } catch (...) {
    answer = "!unknown exception";
  }
  write_whole(out, answer);
  ::_exit(0);
}

}  // namespace

PrivateMountsRun run_with_private_mounts(const std::function<std::string()>& work) {
  int pipe_fds[2];
  using Outcome = PrivateMountsRun::Outcome;
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {Outcome::failed, "pipe failed"};
  // The ids are read before the fork because after unshare, with no map written yet, getuid and
  // getgid would return the overflow ids.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {Outcome::failed, "fork failed"};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], uid, gid, work);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // Reading ends at end of file, which comes only once every write end is closed; hence the parent
  // closes its own first. Draining before waitpid also keeps a child with an answer larger than
  // the pipe from blocking forever.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Even an empty answer arrives as "+", so no text at all means the child ended before it could
  // report.
  if (text.empty()) return {Outcome::failed, "the child died without an answer"};
  if (text[0] == '-') return {Outcome::unavailable, "no private mount namespace here (" + text.substr(1) + ")"};
  if (text[0] == '!') return {Outcome::failed, "the work threw: " + text.substr(1)};
  return {Outcome::done, text.substr(1)};
}

bool mount_tmpfs(const std::string& folder) {
  return ::mount("varnwick-test", folder.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

bool bind_mount(const std::string& from, const std::string& onto) {
  return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace varnwick::testing
