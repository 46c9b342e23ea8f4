// Where a relative game path lands inside an installation, and when two paths name one file.
//
// The game reads its folders through Wine, which compares names as Windows does: `WTF/config.wtf`
// finds `WTF/Config.wtf` there. This disk does not, so every lookup of a game path goes through
// the one resolver below, which takes each component by its exact name first and else by the
// one name in its folder that the game takes for it (same_game_name); two such names are
// refused, since the game may see either. Nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

// One relative game path resolved below an installation root.
struct ResolvedTarget {
  std::string path;      // the root joined with `relative`: the absolute target
  std::string relative;  // the relative path with every existing component spelt as on disk
  // The entry's own metadata (never a link's target); none when it does not exist.
  std::optional<platform::FileInfo> info;

  bool exists() const { return info.has_value(); }
};

// An open folder that several targets below it share: copies hold the one descriptor, which
// closes with the last of them. An empty one stands for a folder that does not exist.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(platform::DirHandle dir)
      : dir_(std::make_shared<const platform::DirHandle>(std::move(dir))) {}

  bool valid() const { return dir_ != nullptr && dir_->valid(); }
  int get() const { return valid() ? dir_->get() : -1; }
  // The folder, for the calls relative to a handle; an empty one gives a handle that is not valid.
  operator const platform::DirHandle&() const;

 private:
  std::shared_ptr<const platform::DirHandle> dir_;
};

// A resolved target whose folder stays open, so that a file is created, renamed over it or
// removed relative to a folder that was checked, never by a path that a swapped link could
// redirect.
struct HeldTarget {
  ResolvedTarget target;
  // The folder that holds the target, opened beneath the root; not valid when that folder does
  // not exist yet.
  HeldFolder folder;
  platform::FileInfo folder_info;  // that folder's metadata, when it is held
  std::string name;                // the target's name in `folder`
};

// The absolute target of the relative game file path `relative` inside the held `root`.
// Checks, in order: `relative` obeys validate_relative_file_path (its error unchanged); then,
// walking from the root's handle, each component found on disk is a plain folder on the root's
// mount (the same device and mount id: a bind mount of the same volume is another mount), the
// last one a regular file. Missing folders and a missing file are allowed: the path goes on as
// given from the first missing component. A link, another mount, a file where a
// folder is needed, a folder, FIFO or device as the target, or two names the game takes for the
// wanted one: "IMPORT_FAILED" / "import.unsafePath" with `relative` as context. A metadata or
// listing read that fails otherwise than "not found": import_io_error. The target's `path` is
// the root's path as given joined with the resolved relative path.
Result<ResolvedTarget> resolve_target(const InstallationRoot& root, std::string_view relative);

// The same for a game folder path (validate_relative_path, or "Interface" itself): the last
// component, when it exists, must be a plain folder.
Result<ResolvedTarget> resolve_game_folder(const InstallationRoot& root, std::string_view relative);

// resolve_target, keeping the target's folder open.
Result<HeldTarget> hold_target(const InstallationRoot& root, std::string_view relative);

// Many targets of one pass resolved below one held root, each as hold_target resolves it, with
// the work that targets share done once. A folder in which a name is missing is listed once for
// the other spellings the game would take for the name, and that listing answers for the folder
// from then on: a name that another program adds later under another spelling is not seen
// (the exact name always is: it is looked up each time). With `Folders::kept` every folder on
// the way is also found once and kept open (a bounded number at a time), so the pass sees the
// folders as they were when it first needed them: for a pass that looks at the installation
// without changing it. With `Folders::found_each_time` each target's folder is found again from
// the root, as hold_target finds it: for a pass that changes the installation, which calls
// forget() once it has made or removed a folder. Threads may share a resolver.
class TargetResolver {
 public:
  enum class Folders { kept, found_each_time };

  // `root` must outlive the resolver.
  explicit TargetResolver(const InstallationRoot& root, Folders folders = Folders::kept);
  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;
  ~TargetResolver();

  // hold_target, resolve_target and resolve_game_folder of `relative`: the same checks, errors
  // and answers.
  Result<HeldTarget> hold(std::string_view relative);
  Result<ResolvedTarget> resolve(std::string_view relative);
  Result<ResolvedTarget> resolve_folder(std::string_view relative);
  // Whether the folder that would hold the game file `relative` exists, found as hold() finds
  // it, with the same checks and errors for the path and every folder on the way; the file
  // itself is not looked at.
  Result<bool> folder_exists(std::string_view relative);

  // Whether the folder of `held` (which this resolver answered) holds another name that the game
  // takes for the target's, by the folder's listing (taken now when this resolver has none).
  // A target without a folder has none. A listing that cannot be read: import_io_error.
  Result<bool> has_other_spelling(const HeldTarget& held);

  // Lets go of every folder and listing seen so far.
  void forget();
  // Lets go of what a new folder changes: every folder seen missing, and the listing of the
  // folder `parent` (its device and inode), which gained the new folder's name.
  void forget_missing(const platform::FileInfo& parent);

  struct Folder;
  struct Names;

 private:
  Result<HeldTarget> walk(std::string_view relative, bool want_folder);
  Result<std::shared_ptr<Folder>> folder(std::string_view path, std::string_view relative);
  Result<std::shared_ptr<Folder>> find_folder(std::string_view path, std::string_view relative);
  Result<HeldFolder> held(Folder& folder);
  std::shared_ptr<Names> names(const platform::FileInfo& folder);

  const InstallationRoot& root_;
  const Folders keep_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Folder>> folders_;  // by their path as asked for
  // The listings taken, by the folder's device and inode.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<Names>> names_;
  std::shared_ptr<Folder> top_;  // the root itself
};

// The three above for one lookup by the root's path: `relative` is validated first, then the
// root opened for this lookup alone (open_installation_root's errors). Work that looks up many
// paths opens the root once and passes it.
Result<ResolvedTarget> resolve_target(const std::string& root, std::string_view relative);
Result<ResolvedTarget> resolve_game_folder(const std::string& root, std::string_view relative);
Result<HeldTarget> hold_target(const std::string& root, std::string_view relative);

// The key under which two targets resolved below one root name the same file, also one that
// does not exist yet: the resolved relative path (existing components as spelt on disk, where
// no link can stand) under game_name_key, as the game compares names. Ill-formed UTF-8 is
// replaced. Touches nothing on disk.
std::string target_identity_key(const ResolvedTarget& target);

// The key under which two paths that name the same file, also one that does not exist yet,
// compare equal: the canonical form of the nearest existing ancestor (links resolved), with the
// names below it appended as given, under game_name_key, since the game takes names that
// differ only so for one. Names that are not UTF-8 have their ill-formed bytes replaced.
// A path none of whose ancestors exists (no last name or no parent left):
// "IMPORT_FAILED" / "import.unsafePath"; a failed metadata read or canonicalisation:
// import_io_error.
Result<std::string> path_identity_key(const std::string& path);

}  // namespace varnwick
