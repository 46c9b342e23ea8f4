// The fault point that every call of the platform layer passes. Production code installs
// nothing and pays one relaxed atomic load per call; tests install a FaultPlan (see
// tests/support/fault_injection.h) that counts calls and makes chosen ones fail.
#pragma once

#include <cstdint>
#include <optional>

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
};

const char* op_name(Op op);

// Decides, for each call, whether it fails and with which errno. Implementations must be
// thread-safe: calls arrive from any thread.
class FaultPlan {
 public:
  virtual ~FaultPlan() = default;
  // An errno to fail this call with, or nothing to let it run.
  virtual std::optional<int> on_call(Op op) = 0;
  // Replacement clocks; nothing means the real clock.
  virtual std::optional<std::optional<std::uint64_t>> realtime_ns() { return std::nullopt; }
  virtual std::optional<std::uint64_t> monotonic_ns() { return std::nullopt; }
};

// Installs a plan (nullptr removes it). The caller keeps the plan alive while installed.
void install_fault_plan(FaultPlan* plan);

namespace detail {
std::optional<int> fault_for(Op op);
FaultPlan* current_plan();
}  // namespace detail

}  // namespace varnwick::platform
