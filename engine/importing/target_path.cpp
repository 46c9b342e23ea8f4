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
  if (!platform::same_mount(*info, seen.info) || info->inode != seen.info.inode) return unsafe(relative);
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

std::string below_folder(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path = folder;
  path.push_back('/');
  path.append(name);
  return path;
}

// The folders a resolver keeps at most, open or known to be missing: a pass goes through the
// records in path order, so the folders it needs again are few, and each one open is a
// descriptor.
constexpr std::size_t kResolverFolders = 64;

}  // namespace

HeldFolder::operator const platform::DirHandle&() const {
  static const platform::DirHandle none;
  return dir_ != nullptr ? *dir_ : none;
}

struct TargetResolver::Folder {
  std::string resolved;  // spelt as on disk up to the first missing name, then as asked; "" for the root
  bool exists = false;
  HeldFolder handle;  // when it exists; the root's is opened again the first time a target needs it
  platform::FileInfo info;
};

// The listing of one folder, taken the first time a name is missing in it.
struct TargetResolver::Names {
  std::mutex mutex;
  std::optional<GameNameIndex> index;
};

namespace {

const platform::DirHandle& dir_of(const TargetResolver::Folder& folder, const InstallationRoot& root, bool is_root) {
  return is_root ? root.handle : static_cast<const platform::DirHandle&>(folder.handle);
}

// The listing of `dir` in `names`, taken now when it has none yet; to be used under its lock.
Result<const GameNameIndex*> listed(TargetResolver::Names& names, const platform::DirHandle& dir) {
  if (!names.index) {
    auto index = GameNameIndex::list(dir);
    if (!index) return std::unexpected(import_io_error(index.error()));
    names.index = std::move(*index);
  }
  return &*names.index;
}

// The entry of `dir` that `wanted` names to the game: the exact name when it exists, else the
// one name that same_game_name takes for it in the folder's listing `names`. None when no name
// does; two such names are refused, as the game could read either.
Result<std::optional<FoundEntry>> find_entry(TargetResolver::Names& names, const platform::DirHandle& dir,
                                            std::string_view wanted, std::string_view relative) {
  auto exact = platform::stat_at(dir, wanted);
  if (exact) return FoundEntry{std::string(wanted), *exact};
  if (exact.error().number != ENOENT) return std::unexpected(import_io_error(exact.error()));

  GameNameMatch match;
  {
    std::lock_guard lock(names.mutex);
    auto index = listed(names, dir);
    if (!index) return std::unexpected(index.error());
    match = (*index)->find(wanted);
  }
  if (match.ambiguous) return unsafe(relative);
  if (!match.name) return std::optional<FoundEntry>();
  auto info = platform::stat_at(dir, *match.name);
  if (!info) {
    if (info.error().number == ENOENT) return std::optional<FoundEntry>();
    return std::unexpected(import_io_error(info.error()));
  }
  return FoundEntry{std::move(*match.name), *info};
}

}  // namespace

TargetResolver::TargetResolver(const InstallationRoot& root, Folders folders)
    : root_(root), keep_(folders), top_(std::make_shared<Folder>()) {
  top_->exists = true;
  top_->info = root.info;
}

TargetResolver::~TargetResolver() = default;

Result<bool> TargetResolver::has_other_spelling(const HeldTarget& held) {
  if (!held.folder.valid()) return false;
  std::shared_ptr<Names> names = this->names(held.folder_info);
  std::lock_guard lock(names->mutex);
  auto index = listed(*names, held.folder);
  if (!index) return std::unexpected(index.error());
  return (*index)->has_other_spelling(held.name);
}

void TargetResolver::forget() {
  std::lock_guard lock(mutex_);
  folders_.clear();
  names_.clear();
}

void TargetResolver::forget_missing(const platform::FileInfo& parent) {
  std::lock_guard lock(mutex_);
  std::erase_if(folders_, [](const auto& known) { return !known.second->exists; });
  names_.erase({parent.device, parent.inode});
}

std::shared_ptr<TargetResolver::Names> TargetResolver::names(const platform::FileInfo& folder) {
  std::lock_guard lock(mutex_);
  const std::pair key{folder.device, folder.inode};
  if (auto known = names_.find(key); known != names_.end()) return known->second;
  if (names_.size() >= kResolverFolders) names_.clear();
  return names_.emplace(key, std::make_shared<Names>()).first->second;
}

Result<std::shared_ptr<TargetResolver::Folder>> TargetResolver::folder(std::string_view path,
                                                                       std::string_view relative) {
  if (path.empty()) return top_;
  if (keep_ == Folders::found_each_time) return find_folder(path, relative);
  const std::string key(path);
  {
    std::lock_guard lock(mutex_);
    if (auto known = folders_.find(key); known != folders_.end()) return known->second;
  }
  auto found = find_folder(path, relative);
  if (!found) return found;
  std::lock_guard lock(mutex_);
  if (folders_.size() >= kResolverFolders) folders_.clear();
  return folders_.try_emplace(key, std::move(*found)).first->second;
}

Result<std::shared_ptr<TargetResolver::Folder>> TargetResolver::find_folder(std::string_view path,
                                                                            std::string_view relative) {
  const std::size_t slash = path.rfind('/');
  const std::string_view parent_path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool parent_known = parent_path.empty();
  if (!parent_known && keep_ == Folders::kept) {
    std::lock_guard lock(mutex_);
    parent_known = folders_.contains(std::string(parent_path));
  }
  auto made = std::make_shared<Folder>();
  // The common case in one open: every folder on the way there, spelt as the path spells it,
  // with no link and no other mount on the way (the kernel refuses both). When that open fails
  // for any reason (a folder missing or spelt otherwise, a link or a mount on the way), the
  // folder is found from its parent, which says what is wrong and where.
  if (!parent_known) {
    if (auto opened = platform::open_directory_on_one_mount(root_.handle, path)) {
      auto info = platform::fstat(opened->get());
      if (!info) return std::unexpected(import_io_error(info.error()));
      if (platform::same_mount(*info, root_.info)) {
        made->resolved = std::string(path);
        made->exists = true;
        made->handle = HeldFolder(std::move(*opened));
        made->info = *info;
        return made;
      }
    }
  }
  auto parent = folder(parent_path, relative);
  if (!parent) return std::unexpected(parent.error());
  Folder& above = **parent;
  made->resolved = below_folder(above.resolved, name);
  if (!above.exists) return made;
  const platform::DirHandle& above_dir = dir_of(above, root_, *parent == top_);
  auto found = find_entry(*names(above.info), above_dir, name, relative);
  if (!found) return std::unexpected(found.error());
  if (!*found) return made;
  const FoundEntry& entry = **found;
  // A mount below the root is a reparse point to the game: it can put another volume's files
  // under the installation's name, and a bind mount another folder of the same volume.
  if (!platform::same_mount(entry.info, above.info) || entry.info.kind != platform::FileKind::directory) {
    return unsafe(relative);
  }
  auto entered = enter_folder(above_dir, entry, relative);
  if (!entered) return std::unexpected(entered.error());
  made->resolved = below_folder(above.resolved, entry.name);
  made->exists = true;
  made->handle = HeldFolder(std::move(*entered));
  made->info = entry.info;
  return made;
}

Result<HeldFolder> TargetResolver::held(Folder& folder) {
  if (&folder != top_.get()) return folder.handle;
  // The target's folder is the root: opened again for the target, never handed out itself.
  std::lock_guard lock(mutex_);
  if (!top_->handle.valid()) {
    auto again = platform::open_directory_beneath(root_.handle, ".");
    if (!again) return std::unexpected(import_io_error(again.error()));
    top_->handle = HeldFolder(std::move(*again));
  }
  return top_->handle;
}

Result<HeldTarget> TargetResolver::walk(std::string_view relative, bool want_folder) {
  const Expect expect = want_folder ? Expect::folder : Expect::file;
  if (auto valid = validate_lookup(relative, expect); !valid) return std::unexpected(valid.error());
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder_path = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  auto found_folder = folder(folder_path, relative);
  if (!found_folder) return std::unexpected(found_folder.error());
  Folder& folder = **found_folder;

  HeldTarget held;
  std::string resolved;
  if (!folder.exists) {
    // The path goes on as given from the first missing folder; no folder is held.
    resolved = below_folder(folder.resolved, name);
  } else {
    auto found = find_entry(*names(folder.info), dir_of(folder, root_, &folder == top_.get()), name, relative);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      FoundEntry& entry = **found;
      if (!platform::same_mount(entry.info, folder.info) || !is_wanted_kind(entry.info, expect)) return unsafe(relative);
      held.target.info = entry.info;
      held.name = std::move(entry.name);
    } else {
      held.name = std::string(name);
    }
    resolved = below_folder(folder.resolved, held.name);
    auto handle = this->held(folder);
    if (!handle) return std::unexpected(handle.error());
    held.folder = std::move(*handle);
    held.folder_info = folder.info;
  }
  held.target.path = join_path(root_.path, resolved);
  held.target.relative = std::move(resolved);
  return held;
}

Result<HeldTarget> TargetResolver::hold(std::string_view relative) { return walk(relative, false); }

Result<ResolvedTarget> TargetResolver::resolve(std::string_view relative) {
  auto held = walk(relative, false);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<ResolvedTarget> TargetResolver::resolve_folder(std::string_view relative) {
  auto held = walk(relative, true);
  if (!held) return std::unexpected(held.error());
  return std::move(held->target);
}

Result<bool> TargetResolver::folder_exists(std::string_view relative) {
  if (auto valid = validate_lookup(relative, Expect::file); !valid) return std::unexpected(valid.error());
  const std::size_t slash = relative.rfind('/');
  auto found = folder(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash), relative);
  if (!found) return std::unexpected(found.error());
  return (*found)->exists;
}

namespace {

// A single lookup by the root's path: the root is opened for it alone.
Result<InstallationRoot> open_for_lookup(const std::string& root, std::string_view relative, Expect expect) {
  if (auto valid = validate_lookup(relative, expect); !valid) return std::unexpected(valid.error());
  return open_installation_root(root);
}

}  // namespace

Result<ResolvedTarget> resolve_target(const InstallationRoot& root, std::string_view relative) {
  return TargetResolver(root).resolve(relative);
}

Result<ResolvedTarget> resolve_game_folder(const InstallationRoot& root, std::string_view relative) {
  return TargetResolver(root).resolve_folder(relative);
}

Result<HeldTarget> hold_target(const InstallationRoot& root, std::string_view relative) {
  return TargetResolver(root).hold(relative);
}

Result<ResolvedTarget> resolve_target(const std::string& root, std::string_view relative) {
  auto opened = open_for_lookup(root, relative, Expect::file);
  if (!opened) return std::unexpected(opened.error());
  return resolve_target(*opened, relative);
}

Result<ResolvedTarget> resolve_game_folder(const std::string& root, std::string_view relative) {
  auto opened = open_for_lookup(root, relative, Expect::folder);
  if (!opened) return std::unexpected(opened.error());
  return resolve_game_folder(*opened, relative);
}

Result<HeldTarget> hold_target(const std::string& root, std::string_view relative) {
  auto opened = open_for_lookup(root, relative, Expect::file);
  if (!opened) return std::unexpected(opened.error());
  return hold_target(*opened, relative);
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
