/*
 * Finds, creates and removes the folders above game files, working from the held root handle.
 * missing_game_folders gives the list of folders that may be created, listed_folder_keys turns
 * such a list into keys, prepare_game_folders creates only what those keys cover, and
 * remove_empty_listed_folders takes the list back down. Lookups go through a TargetResolver that
 * must be told to forget after a folder is made or removed, or later steps would act on stale
 * answers. Nothing is flushed here; changed parents are noted in the ReplacementBatch.
 */
#include "engine/importing/transaction/game_folders.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/target_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

struct ParentAndName {
  std::string parent;
  std::string name;
};

// A path with no parent gets an empty string, which open_parent reads as the root itself.
ParentAndName split_parent(const std::string& relative) {
  return ParentAndName{path_parent(relative).value_or(std::string()), std::string(path_last_component(relative))};
}

Result<platform::DirHandle> open_parent(const InstallationRoot& root, const std::string& parent) {
  auto folder = platform::open_directory_beneath(root.handle, parent.empty() ? "." : parent);
  if (!folder) {
    const int err = folder.error().number;
    // ENOTDIR is treated like a link: something other than a folder stands where the path needs
    // one.
    if (err == platform::kLinkOnTheWay || err == ENOTDIR) return fail("IMPORT_FAILED", "import.unsafePath");
    return std::unexpected(import_io_error(folder.error()));
  }
  return std::move(*folder);
}

}  // namespace

// The views point into the caller's text, so they must not outlive it. The last component is never
// included, and a path without a slash gives an empty list.
std::vector<std::string_view> ancestor_folders(std::string_view relative) {
  std::vector<std::string_view> folders;
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    folders.push_back(relative.substr(0, slash));
  }
  return folders;
}

Result<GameFolder> find_game_folder(const InstallationRoot& root, std::string_view relative) {
  TargetResolver resolver(root);
  return find_game_folder(resolver, relative);
}

Result<GameFolder> find_game_folder(TargetResolver& resolver, std::string_view relative) {
  auto resolved = resolver.resolve_folder(relative);
  if (!resolved) return std::unexpected(resolved.error());
  return GameFolder{std::move(resolved->relative), resolved->exists(), resolved->info};
}

Result<std::string> create_game_folder(const InstallationRoot& root, const GameFolder& folder) {
  const ParentAndName where = split_parent(folder.relative);
  auto parent = open_parent(root, where.parent);
  if (!parent) return std::unexpected(parent.error());
  // Any failure ends the call, with no exception for a name that has appeared since the lookup.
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
  // Emptiness is not checked beforehand: the removal itself refuses a folder with contents, so a
  // file added at the last moment is kept.
  if (auto removed = platform::remove_directory_at(*parent, where.name); !removed) {
    const int err = removed.error().number;
    // POSIX lets a system report a non-empty folder as either ENOTEMPTY or EEXIST.
    if (err == ENOTEMPTY || err == EEXIST || err == ENOENT) return std::optional<std::string>();
    return std::unexpected(import_io_error(removed.error()));
  }
  // An empty string here means the parent is the root, which differs from the empty optional for
  // nothing removed.
  return std::optional<std::string>(where.parent);
}

std::set<std::string> listed_folder_keys(const std::vector<std::string>& directories) {
  std::set<std::string> keys;
  for (const std::string& folder : directories) keys.insert(game_name_key(folder));
  return keys;
}

Result<void> prepare_game_folders(const InstallationRoot& root, TargetResolver& targets, std::string_view relative,
                                  const std::set<std::string>& listed, UnlistedFolder unlisted,
                                  ReplacementBatch& batch) {
  // Kept in step with the walk, because forget_missing is given the folder in which the new name
  // appears. With WTF present and WTF/Account missing, it holds WTF's metadata when Account is
  // created.
  platform::FileInfo parent_info = root.info;  // of the folder above the one looked at
  for (std::string_view above : ancestor_folders(relative)) {
    auto folder = find_game_folder(targets, above);
    if (!folder) return std::unexpected(folder.error());
    if (folder->exists) {
      parent_info = *folder->info;
      continue;
    }
    if (!listed.contains(game_name_key(above))) {
      // Success here does not mean that the folders exist.
      if (unlisted == UnlistedFolder::leave) return {};
      return fail("IMPORT_FAILED", "import.changed");
    }
    auto parent = create_game_folder(root, *folder);
    if (!parent) return std::unexpected(parent.error());
    // The lookups must see the new folder, and its parent's new name.
    targets.forget_missing(parent_info);
    batch.targets().forget_missing(parent_info);
    batch.note_changed_folder(std::move(*parent));
    // Looked up again for the new folder's own metadata, which the next level needs as its parent.
    auto made = find_game_folder(targets, above);
    if (!made) return std::unexpected(made.error());
    if (!made->exists) return fail("IMPORT_FAILED", "import.changed");
    parent_info = *made->info;
  }
  return {};
}

Result<void> remove_empty_listed_folders(const InstallationRoot& root, const std::vector<std::string>& directories,
                                         ReplacementBatch& batch) {
  std::vector<std::string> folders = directories;
  // A path is always longer than its ancestors, so sorting by length puts WTF/Account (11) before
  // WTF (3), and WTF may be empty by its turn.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& relative : folders) {
    auto folder = find_game_folder(batch.targets(), relative);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->exists) continue;
    auto removed = remove_game_folder_if_empty(root, *folder);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) {
      batch.targets().forget();
      batch.note_changed_folder(std::move(**removed));
    }
  }
  return {};
}

std::vector<std::string> missing_game_folders(const InstallationRoot& root, std::span<const std::string_view> paths) {
  std::vector<std::string> missing;
  std::map<std::string, std::string> spelling;  // game_name_key of a folder -> how it is written
  TargetResolver resolver(root);
  for (std::string_view path : paths) {
    const std::string* parent = nullptr;
    for (std::string_view folder : ancestor_folders(path)) {
      // Existing folders are entered too, so each key is looked up once and its first spelling
      // serves the folders below.
      auto [known, added] = spelling.try_emplace(game_name_key(folder));
      if (added) {
        const std::size_t slash = folder.rfind('/');
        // After WTF/Account/A/x.lua, the path wtf/account/B/y.lua gives WTF/Account plus /B.
        known->second = parent == nullptr || slash == std::string_view::npos
                            ? std::string(folder)
                            : *parent + std::string(folder.substr(slash));
        auto found = find_game_folder(resolver, folder);
        // A lookup that fails counts as missing, so an error puts the folder on the list instead
        // of ending the call.
        if (!found || !found->exists) missing.push_back(known->second);
      }
      // Later insertions into a std::map leave this pointer valid.
      parent = &known->second;
    }
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

}  // namespace varnwick
