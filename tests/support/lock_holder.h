// Another program's hold on a lock file: a descriptor of its own with an exclusive flock, which
// every other descriptor of the file (this process's included) must wait for.
#pragma once

#include <string>

namespace varnwick::testing {

class LockHolder {
 public:
  // Creates the file (and its folder) when missing and locks it; fails the test when it cannot.
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void release();

 private:
  int fd_ = -1;
};

}  // namespace varnwick::testing
