#pragma once

namespace varnwick::app {
// "Varnwick " and the program version, as --version prints it.
const char* version_line();
}  // namespace varnwick::app
