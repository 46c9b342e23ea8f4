// The rules of Windows interfaces that a Windows layer will need, kept as pure functions so
// they are tested on every host: its absolute-path syntax, file times, and the answers of
// `tasklist`, the game-client query and `reg.exe`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan/process_probe.h"

namespace varnwick {

// The Windows rule for the program's command line: a prefix and a root. That is a drive
// letter and colon followed by a separator, a UNC share ("\\server\share"), or a verbatim or
// device path ("\\?\", "\\.\"); "C:folder" and "\folder" are relative.
bool is_absolute_windows_path(std::string_view path);

// A Windows FILETIME (100 ns units since 1601-01-01, read as signed) in nanoseconds since
// 1970-01-01; nothing before 1970 or past what 64 bits of nanoseconds hold (after 2554).
// Files here carry their time in platform::FileInfo::modified_ns, which follows the same rule.
std::optional<std::uint64_t> filetime_to_unix_ns(std::int64_t filetime);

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
