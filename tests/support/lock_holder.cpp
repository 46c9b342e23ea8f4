/*
 * Takes a non-blocking exclusive flock through a descriptor of its own; release() drops it by
 * closing that descriptor and sets it to -1, so the destructor can follow an explicit release.
 */
#include "tests/support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varnwick::testing {

LockHolder::LockHolder(const std::string& path) {
  make_dirs(path.substr(0, path.rfind('/')));
  fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(fd_, 0) << path;
  EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace varnwick::testing
