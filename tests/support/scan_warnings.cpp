/*
 * Joins each warning's message key and path with one space, keeping the order and any duplicates.
 */
#include "tests/support/scan_warnings.h"

namespace varnwick::testing {

std::vector<std::string> warning_lines(const std::vector<ScanWarning>& warnings) {
  std::vector<std::string> lines;
  for (const ScanWarning& w : warnings) lines.push_back(std::string(w.message_key.view()) + " " + w.path);
  return lines;
}

}  // namespace varnwick::testing
