// Where an export's archive goes: the checks of the destination the user chose, the free-space
// estimate and the temporary files beside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/export/export_plan.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

inline constexpr std::string_view kArchiveExtension = "varnwick";
inline constexpr std::string_view kPartialPrefix = ".varnwick-";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr int kPartialNameTries = 65'536;
// Beyond twice the estimate, the first space check wants this much free.
inline constexpr std::uint64_t kFirstSpaceMargin = 64ull << 20;

// One temporary file of an export, open for reading and writing, empty when handed over.
struct ExportTempFile {
  platform::UniqueFd fd;
  std::string name;  // in the destination folder
};

// A destination that passed the checks, with its folder held open.
struct CheckedDestination {
  std::string path;    // the canonical folder joined with the file name
  std::string folder;  // the canonical folder
  std::string name;    // the file name
  platform::DirHandle dir;
};

// Checks that `destination` is an absolute path whose file name has the extension "varnwick"
// (any letter case), that nothing exists under it (not even a link: only "does not exist"
// counts as free), that its folder is a plain folder (no link), whose name obeys the archive
// path rules, and that the folder lies inside none of `roots`, neither by its canonical path
// nor as the same folder reached another way (a bind mount, a second spelling): every folder
// from the destination's up to "/" is compared by device and inode with each root. Fails
// with "EXPORT_DESTINATION", the path rules' "INVALID_ARCHIVE", "EXPORT_INSIDE_GAME", or
// export_io_error when the folder cannot be made canonical or opened. Writes nothing.
Result<CheckedDestination> check_export_destination(const std::string& destination,
                                                    std::span<const std::string> roots);

// Bytes the first space check wants for `total_bytes` in `file_count` files: twice the estimate
// (total + 1 % + 1 KiB a file) and 64 MiB; none when that is out of range.
std::optional<std::uint64_t> first_space_needed(std::uint64_t total_bytes, std::uint64_t file_count);

// Creates a new temporary file ".varnwick-" + 6 characters of [A-Za-z0-9] + ".partial" in
// `dir`, drawing another name while one exists, at most 65,536 times (then
// "EXPORT_DESTINATION"); other failures through export_io_error.
Result<ExportTempFile> archive_temp_file(const platform::DirHandle& dir);

}  // namespace varnwick
