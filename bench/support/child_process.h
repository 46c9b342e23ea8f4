// Running the command-line tools a benchmark times itself against.
#pragma once

#include <string>
#include <vector>

namespace varnwick::bench {

// Runs `args` (looked up on PATH) with its standard output sent to `stdout_path`, waits for
// it and answers its exit code, or -1 when it could not be started or did not exit normally.
int run_process(const std::vector<std::string>& args, const std::string& stdout_path = "/dev/null");

// Prints this process's peak resident memory in KiB on standard output and answers 0, or 1 when
// it cannot be read. VmHWM belongs to this process's own memory map; ru_maxrss would carry over
// the parent's peak through the exec of a vfork-style spawn.
int print_peak_memory();

}  // namespace varnwick::bench
