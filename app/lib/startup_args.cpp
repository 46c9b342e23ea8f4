/*
 * Sorts the command line into a version request, a data directory or a refusal message, and
 * derives the directory used when none is named. It works on the text of the paths alone, without
 * touching the file system.
 */
#include "app/lib/startup_args.h"

namespace varnwick::app {

bool is_version_request(Arguments args) { return args.size() == 1 && args[0] == "--version"; }

std::expected<std::optional<std::string>, std::string_view> read_data_dir_argument(
    Arguments args, bool (*is_absolute)(std::string_view)) {
  if (args.empty()) return std::optional<std::string>();
  if (args[0] != "--data-dir") return std::unexpected("Unknown argument");
  if (args.size() < 2) return std::unexpected("Missing --data-dir value");
  // Tested before the surplus check, so "--data-dir relative extra" is refused for its path.
  if (!is_absolute(args[1])) return std::unexpected("--data-dir requires an absolute path");
  if (args.size() > 2) return std::unexpected("Unexpected argument");
  return std::optional<std::string>(args[1]);
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

Result<std::string> default_data_directory(std::string_view executable_path) {
  while (executable_path.size() > 1 && executable_path.ends_with('/')) executable_path.remove_suffix(1);
  std::size_t slash = executable_path.rfind('/');
  // "/" itself and a bare name (no folder in the path) have no parent folder.
  if (slash == std::string_view::npos || executable_path == "/") {
    return fail("STORAGE_UNAVAILABLE", "errors.storage");
  }
  // "/opt/varnwick/varnwick" gives "/opt/varnwick"; "/varnwick" gives an empty folder, which
  // stands for the root.
  std::string_view folder = executable_path.substr(0, slash);
  if (folder.empty()) return std::string("/VarnwickData");
  return std::string(folder) + "/VarnwickData";
}

}  // namespace varnwick::app
