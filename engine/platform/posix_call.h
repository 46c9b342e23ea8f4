// Shared by the POSIX sources of the platform layer only: the fault point every call opens
// with, and the conversions they have in common.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "engine/platform/fault.h"
#include "engine/platform/os.h"

namespace varnwick::platform::detail {

inline std::unexpected<OsError> last_error() { return std::unexpected(OsError{errno}); }

FileInfo to_file_info(const struct stat& st);

// The metadata of `path` relative to `dirfd` (AT_* `flags` as for fstatat), with the mount id
// and the change time: statx where the kernel has it, fstatat otherwise (mount id 0).
// On failure errno is set and nothing is returned.
std::optional<FileInfo> stat_with_mount(int dirfd, const char* path, int flags);

// A wall-clock reading in nanoseconds since 1970; nothing before 1970 or past what 64 bits of
// nanoseconds hold (2554).
std::optional<std::uint64_t> clock_ns(const struct timespec& ts);

}  // namespace varnwick::platform::detail

// Opens the fault point of a call for the rest of the function: an injected errno returns at
// once; the plan hears the call's end when the function returns. The arguments build a Call:
// the Op, then optionally the descriptor, the name, and a rename's target descriptor and name.
#define VARNWICK_FAULT_POINT(...)                                                     \
  ::varnwick::platform::detail::CallScope varnwick_call_scope_(                      \
      ::varnwick::platform::Call{__VA_ARGS__});                                       \
  if (auto varnwick_injected_ = varnwick_call_scope_.injected()) {                    \
    return std::unexpected(::varnwick::platform::OsError{*varnwick_injected_});       \
  }

// A path holding a NUL byte would be cut short by the C interface and name another file.
#define VARNWICK_PATH_ARG(path)                                              \
  do {                                                                       \
    if (std::string_view(path).find('\0') != std::string_view::npos) {       \
      return std::unexpected(::varnwick::platform::OsError{EINVAL});         \
    }                                                                        \
  } while (0)
