// The fault point that every call of the platform layer passes. Production code installs
// nothing and pays one relaxed atomic load per call; tests install a FaultPlan (see
// tests/support/fault_injection.h) that counts calls and makes chosen ones fail, stops the
// program at one, or records what the calls changed on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varnwick::platform {

enum class Op : std::uint8_t {
  lstat,
  fstat,
  open_read,
  open_directory,
  create_new,
  open_lock,
  read,
  write,
  fsync,
  fsync_directory,
  rename,
  rename_no_replace,
  unlink,
  remove_directory,
  make_directory,
  list_directory,
  lock,
  realpath,
  free_space,
  random,
  // Calls relative to a folder handle (dir_handle.h).
  pin_directory,
  open_directory_beneath,
  open_read_beneath,
  // The kernel's beneath-resolution itself, inside the two opens above and pin_directory: an
  // injected ENOSYS makes them take the component-by-component walk instead.
  openat2,
  stat_at,
  create_new_at,
  open_lock_at,
  make_directory_at,
  unlink_at,
  remove_directory_at,
  rename_at,
  rename_no_replace_at,
  // The kernel's no-replace rename inside rename_no_replace_at: an injected EINVAL makes it
  // take the link + unlink path instead.
  renameat2,
  flush_directory,
  free_space_at,
  chmod,
  pwrite,
  list_open,
  list_next,
  // The barrier (make_durable) and the file-system-wide flush inside it. The barrier itself
  // changes nothing; its syncfs and fsync calls do.
  make_durable,
  syncfs,
  // The barrier's look at the kind of a file system (fstatfs), its flush of a file's data alone
  // (fdatasync), and the early start of a file's write-back (sync_file_range), which makes
  // nothing durable by itself.
  statfs,
  fdatasync,
  write_back,
  // A second name for a file (linkat).
  link_at,
};

const char* op_name(Op op);

// True for the calls that can change what is on disk: create, write, rename, unlink, mkdir,
// rmdir, fsync and chmod of every kind (a lock file's open counts: it creates when missing).
// The inner kernel points (openat2, renameat2) are part of their outer call and never count.
bool changes_disk(Op op);

// What one call acts on, for plans that aim at a name or record what changed. `fd` is the
// folder handle of a handle-relative call or the descriptor of a descriptor call (-1 for a call
// by path); `name` the path or name given (empty when none). Renames also give the target.
struct Call {
  Call(Op op_, int fd_ = -1, std::string_view name_ = {}, int to_fd_ = -1, std::string_view to_name_ = {})
      : op(op_), fd(fd_), name(name_), to_fd(to_fd_), to_name(to_name_) {}

  Op op;
  int fd = -1;
  std::string_view name;
  int to_fd = -1;
  std::string_view to_name;
};

// Decides, for each call, whether it fails and with which errno. Implementations must be
// thread-safe: calls arrive from any thread.
class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // An errno to fail this call with, or nothing to let it run.
  virtual std::optional<int> on_call(const Call& call) = 0;
  // Runs right after a call that on_call let run, whatever the system answered. Nothing by
  // default.
  virtual void after_call(const Call& call) { (void)call; }
  // Replacement clocks; nothing means the real clock.
  virtual std::optional<std::optional<std::uint64_t>> realtime_ns() { return std::nullopt; }
  virtual std::optional<std::uint64_t> monotonic_ns() { return std::nullopt; }
  // Replacement sleep: true when the plan took the wait over (the real sleep is then skipped).
  virtual bool sleep_ns(std::uint64_t ns) {
    (void)ns;
    return false;
  }
  // Another kind for the file system that holds `fd` (an fstatfs f_type, as the constants of
  // file_system_type in dir_handle.h), or nothing for its own: a test gives a barrier's group
  // the kind whose way of flushing it means to see.
  virtual std::optional<std::uint64_t> file_system_type(int fd) {
    (void)fd;
    return std::nullopt;
  }
  // Replacement random bytes: true when the plan filled `out` itself.
  virtual bool random_bytes(std::span<unsigned char> out) {
    (void)out;
    return false;
  }
};

// Installs a plan (nullptr removes it). The caller keeps the plan alive while installed.
void install_fault_plan(FaultPlan* plan);

namespace detail {
FaultPlan* current_plan();

// The fault point of one call: asks the plan on construction and tells it the outcome when the
// call returns. Lives for the whole call (see VARNWICK_FAULT_POINT in os_posix.cpp).
class CallScope {
 public:
  explicit CallScope(const Call& call);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  std::optional<int> injected() const { return injected_; }

 private:
  Call call_;
  FaultPlan* plan_;
  std::optional<int> injected_;
};
}  // namespace detail

}  // namespace varnwick::platform
