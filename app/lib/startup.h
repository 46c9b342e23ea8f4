// The program's entry: command line, window module, data directory, managed states,
// dispatcher, application context, window and event loop.
#pragma once

#include <string>
#include <vector>

namespace varnwick::app {

// The process's main function: runs start-up and ends the process with its exit code.
// 0 after --version or when the window closes; 1 for a start-up error, 2 when the window
// module (the web runtime) cannot be loaded, 101 when the application context fails.
int app_entry(int argc, char** argv);

// Start-up with the arguments after the program path. Returns only after --version; every
// other path ends the process itself.
void run(const std::vector<std::string>& args);

}  // namespace varnwick::app
