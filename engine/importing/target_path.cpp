#include "engine/importing/target_path.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/host_path.h"
#include "engine/core/installation_root.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

enum class Expect { file, folder };

std::unexpected<AppError> unsafe(std::string_view relative) {
  return std::unexpected(AppError("IMPORT_FAILED", "import.unsafePath").with_context(relative));
}

struct FoundEntry {
  std::string name;
  platform::FileInfo info;
};

// The entry of `folder` that `wanted` names to the game: the exact name when it exists, else
// the one name that same_game_name takes for it. None when no name does; two such names are
// refused, as the game could read either.
Result<std::optional<FoundEntry>> find_entry(const platform::DirHandle& folder, std::string_view wanted,
                                            std::string_view relative) {
  auto exact = platform::stat_at(folder, wanted);
  if (exact) return FoundEntry{std::string(wanted), *exact};
  if (exact.error().number != ENOENT) return std::unexpected(import_io_error(exact.error()));

  auto match = find_game_name_at(folder, wanted);
  if (!match) return std::unexpected(import_io_error(match.error()));
  if (match->ambiguous) return unsafe(relative);
  if (!match->name) return std::optional<FoundEntry>();
  auto info = platform::stat_at(folder, *match->name);
  if (!info) {
    if (info.error().number == ENOENT) return std::optional<FoundEntry>();
    return std::unexpected(import_io_error(info.error()));
  }
  return FoundEntry{std::move(*match->name), *info};
}

// Opens the folder `name` of `parent`, which the walk saw as `seen`; a link or another folder
// put there since is refused.
Result<platform::DirHandle> enter_folder(const platform::DirHandle& parent, const FoundEntry& seen,
                                         std::string_view relative) {
  auto handle = platform::open_directory_beneath(parent, seen.name);
  if (!handle) {
    int err = handle.error().number;
    if (err == platform::kLinkOnTheWay || err == ENOTDIR) return unsafe(relative);
    return std::unexpected(import_io_error(handle.error()));
  }
  auto info = platform::fstat(handle->get());
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->device != seen.info.device || info->inode != seen.info.inode) return unsafe(relative);
  return std::move(*handle);
}

// The path rules of a lookup. "Interface" holds the addon tree: the one folder above a game path
// that is not one itself.
Result<void> validate_lookup(std::string_view relative, Expect expect) {
  if (expect == Expect::file) return validate_relative_file_path(relative);
  if (relative == "Interface") return {};
  return validate_relative_path(relative);
}

bool is_wanted_kind(const platform::FileInfo& info, Expect expect) {
  return expect == Expect::file ? info.kind == platform::FileKind::regular : info.kind == platform::FileKind::directory;
}

// The common case in one open: every folder above the target there, spelled as the path spells
// it, with no link and no other mount on the way (the kernel refuses both), so the path's folder
// is reached without a lookup per name. Nothing when that open fails for any reason: a folder
// missing or spelled otherwise, a link or a mount on the way; the walk one name at a time then
// finds the folder, or says what is wrong and where.
Result<std::optional<HeldTarget>> walk_spelled_folder(const InstallationRoot& root, std::string_view relative,
                                                      Expect expect) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return std::optional<HeldTarget>();
  const std::string_view folder_path = relative.substr(0, slash);
  auto folder = platform::open_directory_on_one_mount(root.handle, folder_path);
  if (!folder) return std::optional<HeldTarget>();
  auto folder_info = platform::fstat(folder->get());
  if (!folder_info) return std::unexpected(import_io_error(folder_info.error()));
  if (folder_info->device != root.info.device) return std::optional<HeldTarget>();

  const std::string_view name = relative.substr(slash + 1);
  auto found = find_entry(*folder, name, relative);
  if (!found) return std::unexpected(found.error());
  HeldTarget held;
  std::string resolved(folder_path);
  resolved.push_back('/');
  if (*found) {
    FoundEntry& entry = **found;
    if (entry.info.device != folder_info->device || !is_wanted_kind(entry.info, expect)) return unsafe(relative);
    held.target.info = entry.info;
    held.name = std::move(entry.name);
  } else {
    held.name = std::string(name);
  }
  resolved.append(held.name);
  held.folder = std::move(*folder);
  held.folder_info = *folder_info;
  held.target.path = join_path(root.path, resolved);
  held.target.relative = std::move(resolved);
  return std::optional<HeldTarget>(std::move(held));
}

Result<HeldTarget> walk(const InstallationRoot& root, std::string_view relative, Expect expect) {
  if (auto valid = validate_lookup(relative, expect); !valid) return std::unexpected(valid.error());
  auto spelled = walk_spelled_folder(root, relative, expect);
  if (!spelled) return std::unexpected(spelled.error());
  if (*spelled) return std::move(**spelled);

  HeldTarget held;
  // The folder the walk is in: the held root itself until the walk enters a folder below it.
  const platform::DirHandle* current = &root.handle;
  platform::DirHandle entered;
  platform::FileInfo folder_info = root.info;
  std::string resolved;
  bool missing = false;
  // The target's folder is kept open: the root itself is opened again for it, never moved.
  auto keep_folder = [&]() -> Result<void> {
    if (current == &root.handle) {
      auto again = platform::open_directory_beneath(root.handle, ".");
      if (!again) return std::unexpected(import_io_error(again.error()));
      held.folder = std::move(*again);
    } else {
      held.folder = std::move(entered);
    }
    held.folder_info = folder_info;
    return {};
  };
  // The path passed the archive path rules: no empty or "." piece is dropped here.
  const std::vector<std::string_view> components = path_components(relative);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    if (!resolved.empty()) resolved.push_back('/');
    if (missing) {
      resolved.append(components[i]);
      continue;
    }
    auto found = find_entry(*current, components[i], relative);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      resolved.append(components[i]);
      missing = true;
      if (last) {
        held.name = std::string(components[i]);
        if (auto kept = keep_folder(); !kept) return std::unexpected(kept.error());
      }
      continue;
    }
    FoundEntry& entry = **found;
    resolved.append(entry.name);
    // A mount below the root is a reparse point to the game: it can put another volume's files
    // under the installation's name.
    if (entry.info.device != folder_info.device) return unsafe(relative);
    const bool is_folder = entry.info.kind == platform::FileKind::directory;
    if (!last) {
      if (!is_folder) return unsafe(relative);
      auto next = enter_folder(*current, entry, relative);
      if (!next) return std::unexpected(next.error());
      entered = std::move(*next);
      current = &entered;
      folder_info = entry.info;
      continue;
    }
    if (!is_wanted_kind(entry.info, expect)) return unsafe(relative);
    held.target.info = entry.info;
    held.name = std::move(entry.name);
    if (auto kept = keep_folder(); !kept) return std::unexpected(kept.error());
  }
  held.target.path = join_path(root.path, resolved);
  held.target.relative = std::move(resolved);
  return held;
}

// A single lookup by the root's path: the root is opened for it alone.
Result<HeldTarget> walk_once(const std::string& root, std::string_view relative, Expect expect) {
  if (auto valid = validate_lookup(relative, expect); !valid) return std::unexpected(valid.error());
  auto opened = open_installation_root(root);
  if (!opened) return std::unexpected(opened.error());
  return walk(*opened, relative, expect);
}

}  // namespace

Result<ResolvedTarget> resolve_target(const InstallationRoot& root, std::string_view relative) {
  auto held = walk(root, relative, Expect::file);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<ResolvedTarget> resolve_game_folder(const InstallationRoot& root, std::string_view relative) {
  auto held = walk(root, relative, Expect::folder);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<HeldTarget> hold_target(const InstallationRoot& root, std::string_view relative) {
  return walk(root, relative, Expect::file);
}

Result<ResolvedTarget> resolve_target(const std::string& root, std::string_view relative) {
  auto held = walk_once(root, relative, Expect::file);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<ResolvedTarget> resolve_game_folder(const std::string& root, std::string_view relative) {
  auto held = walk_once(root, relative, Expect::folder);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<HeldTarget> hold_target(const std::string& root, std::string_view relative) {
  return walk_once(root, relative, Expect::file);
}

std::string target_identity_key(const ResolvedTarget& target) {
  return game_name_key(decode_utf8_lossy(target.relative));
}

Result<std::string> path_identity_key(const std::string& path) {
  // Names below the nearest existing ancestor, the one nearest the root last.
  std::vector<std::string> below;
  std::string current = path;
  for (;;) {
    auto info = platform::lstat(current);
    if (info) break;
    if (info.error().number != ENOENT) return std::unexpected(import_io_error(info.error()));
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    const std::size_t slash = current.rfind('/');
    std::optional<std::string> parent = path_parent(current);
    std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    if (!parent || parent->empty() || name.empty() || name == "." || name == "..") {
      return fail("IMPORT_FAILED", "import.unsafePath");
    }
    below.push_back(std::move(name));
    current = std::move(*parent);
  }
  auto canonical = platform::realpath(current);
  if (!canonical) return std::unexpected(import_io_error(canonical.error()));
  std::string key = std::move(*canonical);
  for (auto it = below.rbegin(); it != below.rend(); ++it) key = join_path(key, *it);
  return game_name_key(decode_utf8_lossy(key));
}

}  // namespace varnwick
