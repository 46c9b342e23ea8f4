// Scan warnings in a form that reads well in test expectations.
#pragma once

#include <string>
#include <vector>

#include "engine/scan/walk.h"

namespace varnwick::testing {

// One "<message key> <path>" line a warning, in the order of `warnings`.
std::vector<std::string> warning_lines(const std::vector<ScanWarning>& warnings);

}  // namespace varnwick::testing
