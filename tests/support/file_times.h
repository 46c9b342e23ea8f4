// Setting a file's modification time in tests, also to before 1970.
#pragma once

#include <cstdint>
#include <string>

namespace varnwick::testing {

// Sets the modification time of `path` itself (a link is not followed) to `seconds` and
// `nanoseconds` since 1970; negative seconds lie before 1970. Aborts the test on failure.
void set_modified_time(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds = 0);

}  // namespace varnwick::testing
