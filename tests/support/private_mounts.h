// Mounts for tests that need a volume boundary or a second name for one folder: a forked child
// gets a user and mount namespace of its own, where it may mount without privileges, and the
// mounts vanish with it.
#pragma once

#include <functional>
#include <string>

namespace varnwick::testing {

struct PrivateMountsRun {
  enum class Outcome { done, unavailable, failed };
  Outcome outcome = Outcome::failed;
  std::string text;  // done: the work's answer; otherwise why not
};

// Runs `work` in a forked child that has a private user and mount namespace, and brings back
// the text `work` returned. "unavailable" when the system grants no such namespace (a test
// then skips); "failed" when the work threw or the child died. The child ends with _exit: no
// destructor of the test's objects runs there, and nothing it changes in memory reaches the
// caller.
PrivateMountsRun run_with_private_mounts(const std::function<std::string()>& work);

// Inside `work` only. Each answers whether the mount was made.
bool mount_tmpfs(const std::string& folder);
// `from` with the mounts below it (a recursive bind).
bool bind_mount(const std::string& from, const std::string& onto);

}  // namespace varnwick::testing
