#include "engine/core/installation_root.h"

#include <cerrno>
#include <utility>

#include "engine/core/host_path.h"

namespace varnwick {

namespace {

std::unexpected<AppError> unsafe_root() { return fail("IMPORT_FAILED", "import.unsafePath"); }

bool same_folder(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

Result<InstallationRoot> open_installation_root(const std::string& path) {
  // A trailing "/" would make the system follow a link in the root's own place.
  const std::string entry = without_trailing_separators(path);
  auto seen = platform::lstat(entry);
  if (!seen) return std::unexpected(import_io_error(seen.error()));
  if (seen->kind != platform::FileKind::directory) return unsafe_root();
  auto real = platform::realpath(entry);
  if (!real) return std::unexpected(import_io_error(real.error()));
  auto handle = platform::pin_directory(*real);
  if (!handle) {
    const int err = handle.error().number;
    if (err == platform::kLinkOnTheWay || err == ENOTDIR) return unsafe_root();
    return std::unexpected(import_io_error(handle.error()));
  }
  auto info = platform::fstat(handle->get());
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (!same_folder(*info, *seen)) return unsafe_root();
  return InstallationRoot{path, std::move(*real), std::move(*handle), *info};
}

Result<void> check_installation_root(const InstallationRoot& root) {
  auto again = open_installation_root(root.path);
  if (!again) return std::unexpected(again.error());
  if (!same_folder(again->info, root.info)) return fail("IMPORT_FAILED", "import.changed");
  return {};
}

}  // namespace varnwick
