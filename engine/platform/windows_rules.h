// The rules of Windows interfaces that a Windows layer will need, kept as pure functions so
// they are tested on every host: its absolute-path syntax and file times. (What the scan reads
// from the Windows tools' answers is the scan's own: engine/scan/windows_answers.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnwick {

// The Windows rule for the program's command line: a prefix and a root. That is a drive
// letter and colon followed by a separator, a UNC share ("\\server\share"), or a verbatim or
// device path ("\\?\", "\\.\"); "C:folder" and "\folder" are relative.
bool is_absolute_windows_path(std::string_view path);

// A Windows FILETIME (100 ns units since 1601-01-01, read as signed) in nanoseconds since
// 1970-01-01; nothing before 1970 or past what 64 bits of nanoseconds hold (after 2554).
// Files here carry their time in platform::FileInfo::modified_ns, which follows the same rule.
std::optional<std::uint64_t> filetime_to_unix_ns(std::int64_t filetime);

}  // namespace varnwick
