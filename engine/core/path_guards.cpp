#include "engine/core/path_guards.h"

#include <optional>
#include <string_view>

#include "engine/core/host_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// One element of a safe path: a folder, and not a link. The root of another mounted file system
// is an ordinary folder here: on this host /home, /media and Wine prefixes often sit on their
// own mounts, and refusing them would refuse most real data directories. (The installation
// walk, which must not wander onto another volume, checks devices on its own.)
// A trailing "/" or "/." would make the system resolve a link in the last component.
Result<void> check_plain_directory(const std::string& given) {
  const std::string path = without_trailing_separators(given);
  auto info = platform::lstat(path);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind != platform::FileKind::directory) return unsafe_path();
  return {};
}

}  // namespace

Result<void> ensure_safe_path(const std::string& folder) {
  std::optional<std::string> current = folder;
  while (current) {
    if (!current->empty()) {
      if (auto checked = check_plain_directory(*current); !checked) return checked;
    }
    current = path_parent(*current);
  }
  return {};
}

bool is_plain_directory(const std::string& path) { return check_plain_directory(path).has_value(); }

}  // namespace varnwick
