/*
 * Joins adjacent string literals at compile time, so VARNWICK_VERSION must be one.
 */
#include "app/lib/version.h"

namespace varnwick::app {
const char* version_line() { return "Varnwick " VARNWICK_VERSION; }
}  // namespace varnwick::app
