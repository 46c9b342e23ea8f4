/*
 * Gives a path a chosen modification time with one utimensat call and turns a refusal into an
 * exception that names the path.
 */
#include "tests/support/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnwick::testing {

void set_modified_time(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) {
  struct timespec times[2] {};
  // UTIME_OMIT keeps the access time as it stands.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path + ": " + std::strerror(errno));
  }
}

}  // namespace varnwick::testing
