#include "engine/importing/transaction/game_folders.h"

#include <cerrno>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/safe_folder.h"
#include "engine/importing/target_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

constexpr std::string_view kInterfaceFolder = "Interface";

struct ParentAndName {
  std::string parent;
  std::string name;
};

ParentAndName split_parent(const std::string& path) {
  return ParentAndName{path_parent(path).value_or(std::string()), std::string(path_last_component(path))};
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

Result<GameFolder> find_game_folder(const std::string& root, std::string_view relative) {
  if (relative == kInterfaceFolder) {
    std::string path = join_path(root, relative);
    auto info = platform::lstat(path);
    if (!info && info.error().number != ENOENT) return std::unexpected(import_io_error(info.error()));
    return GameFolder{std::move(path), info.has_value()};
  }
  auto resolved = resolve_game_folder(root, relative);
  if (!resolved) return std::unexpected(resolved.error());
  return GameFolder{std::move(resolved->path), resolved->exists()};
}

Result<void> create_game_folder(const GameFolder& folder) {
  const ParentAndName where = split_parent(folder.path);
  auto parent = hold_safe_directory(where.parent);
  if (!parent) return std::unexpected(parent.error());
  if (auto made = platform::make_directory_at(*parent, where.name); !made) {
    return std::unexpected(import_io_error(made.error()));
  }
  if (auto flushed = platform::flush_directory(*parent); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  return {};
}

Result<void> remove_game_folder_if_empty(const GameFolder& folder) {
  const ParentAndName where = split_parent(folder.path);
  auto parent = hold_safe_directory(where.parent);
  if (!parent) return std::unexpected(parent.error());
  if (auto removed = platform::remove_directory_at(*parent, where.name); !removed) {
    const int err = removed.error().number;
    if (err == ENOTEMPTY || err == EEXIST || err == ENOENT) return {};
    return std::unexpected(import_io_error(removed.error()));
  }
  if (auto flushed = platform::flush_directory(*parent); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  return {};
}

Result<void> delete_and_flush(const platform::DirHandle& folder, std::string_view name) {
  if (auto removed = platform::unlink_at(folder, name); !removed) {
    return std::unexpected(import_io_error(removed.error()));
  }
  if (auto flushed = platform::flush_directory(folder); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  return {};
}

}  // namespace varnwick
