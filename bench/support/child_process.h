// Running the command-line tools a benchmark times itself against.
#pragma once

#include <string>
#include <vector>

namespace varnwick::bench {

// Runs `args` (looked up on PATH) with its standard output sent to `stdout_path`, waits for
// it and answers its exit code, or -1 when it could not be started or did not exit normally.
int run_process(const std::vector<std::string>& args, const std::string& stdout_path = "/dev/null");

}  // namespace varnwick::bench
