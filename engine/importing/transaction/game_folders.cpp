#include "engine/importing/transaction/game_folders.h"

#include <cerrno>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/importing/target_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

constexpr std::string_view kInterfaceFolder = "Interface";

struct ParentAndName {
  std::string parent;
  std::string name;
};

ParentAndName split_parent(const std::string& relative) {
  return ParentAndName{path_parent(relative).value_or(std::string()), std::string(path_last_component(relative))};
}

Result<platform::DirHandle> open_parent(const InstallationRoot& root, const std::string& parent) {
  auto folder = platform::open_directory_beneath(root.handle, parent.empty() ? "." : parent);
  if (!folder) {
    const int err = folder.error().number;
    if (err == platform::kLinkOnTheWay || err == ENOTDIR) return fail("IMPORT_FAILED", "import.unsafePath");
    return std::unexpected(import_io_error(folder.error()));
  }
  return std::move(*folder);
}

}  // namespace

std::vector<std::string_view> ancestor_folders(std::string_view relative) {
  std::vector<std::string_view> folders;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    folders.push_back(relative.substr(0, slash));
  }
  return folders;
}

Result<GameFolder> find_game_folder(const InstallationRoot& root, std::string_view relative) {
  if (relative == kInterfaceFolder) {
    auto info = platform::stat_at(root.handle, relative);
    if (!info && info.error().number != ENOENT) return std::unexpected(import_io_error(info.error()));
    if (info && (info->kind != platform::FileKind::directory || info->device != root.info.device)) {
      return std::unexpected(AppError("IMPORT_FAILED", "import.unsafePath").with_context(relative));
    }
    return GameFolder{std::string(relative), info.has_value()};
  }
  auto resolved = resolve_game_folder(root, relative);
  if (!resolved) return std::unexpected(resolved.error());
  return GameFolder{std::move(resolved->relative), resolved->exists()};
}

Result<std::string> create_game_folder(const InstallationRoot& root, const GameFolder& folder) {
  const ParentAndName where = split_parent(folder.relative);
  auto parent = open_parent(root, where.parent);
  if (!parent) return std::unexpected(parent.error());
  if (auto made = platform::make_directory_at(*parent, where.name); !made) {
    return std::unexpected(import_io_error(made.error()));
  }
  return where.parent;
}

Result<std::optional<std::string>> remove_game_folder_if_empty(const InstallationRoot& root,
                                                                const GameFolder& folder) {
  const ParentAndName where = split_parent(folder.relative);
  auto parent = open_parent(root, where.parent);
  if (!parent) return std::unexpected(parent.error());
  if (auto removed = platform::remove_directory_at(*parent, where.name); !removed) {
    const int err = removed.error().number;
    if (err == ENOTEMPTY || err == EEXIST || err == ENOENT) return std::optional<std::string>();
    return std::unexpected(import_io_error(removed.error()));
  }
  return std::optional<std::string>(where.parent);
}

}  // namespace varnwick
