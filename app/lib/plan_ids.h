// The ids under which the two-phase commands keep their plans between calls: a prefix, the
// process id and a counter of that kind of plan, from 0, joined by "-". The process id tells a
// plan of this run from one an earlier run answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/platform/os.h"

namespace varnwick::app {

class PlanIds {
 public:
  // "import-" gives "import-{pid}-{n}"; "" gives "{pid}-{n}".
  explicit constexpr PlanIds(std::string_view prefix) : prefix_(prefix) {}

  // Takes the next number, also when the plan it names is never stored.
  std::string next() {
    return std::string(prefix_) + std::to_string(platform::process_id()) + "-" +
           std::to_string(counter_.fetch_add(1, std::memory_order_relaxed));
  }

 private:
  std::string_view prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace varnwick::app
