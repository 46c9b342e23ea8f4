// The scan's reading of the Windows tools' answers, kept as pure functions so they are tested on
// every host: `tasklist`, the game-client query and `reg.exe`, read into the same facts as the
// scan of /proc and the Wine prefix's registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/process_probe.h"

namespace varnwick {

// The Windows tools' answers read into the same facts as the scan of /proc: `tasklist /FO CSV
// /NH` output (exit code 0) and the output of the executable query ("P|" path lines,
// "UNKNOWN" lines and a final "DONE"). Invalid UTF-8 becomes U+FFFD.
ProcessListing parse_tasklist_output(std::string_view output);
GameClientQuery parse_process_query_output(std::string_view output);

// The absolute paths that `reg.exe query KEY /v NAME` printed: for each line holding
// "REG_SZ", the text after it, trimmed. Lines end at "\n" (a "\r" before it is dropped);
// invalid UTF-8 becomes U+FFFD.
std::vector<std::string> parse_reg_query_output(std::string_view output);

}  // namespace varnwick
