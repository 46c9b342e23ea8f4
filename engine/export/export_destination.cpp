/*
 * Decides whether an archive may be written at the path the user chose, and prepares for writing
 * it. check_export_destination refuses bad names and folders first, then pins the folder and looks
 * for an existing file through the held handle, and compares the folder with the game roots last.
 * Its result carries that handle, which can be passed to archive_temp_file so that temporary files
 * go into the folder that was checked. first_space_needed is separate arithmetic that gives no
 * value when a sum would leave its range.
 */
#include "engine/export/export_destination.h"

#include <cerrno>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"

namespace varnwick {

namespace {

std::unexpected<AppError> bad_destination() { return fail("EXPORT_DESTINATION", "export.destination"); }

// Whether the file name carries an extension (the text after its last dot; a dot only at its
// start makes none) equal to "varnwick" in any ASCII letter case.
bool has_archive_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // In "..varnwick" the last dot is at index 1, so the name counts as having the extension;
  // ".varnwick" does not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return names_equal_ignore_case(name.substr(dot + 1), kArchiveExtension);
}

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// The device and inode of `folder` (held open) and of every folder above it up to "/".
std::set<Identity> ancestor_identities(const platform::DirHandle& dir, std::string_view folder) {
  // Inode numbers are unique only within one device, so both are stored. The parents are cut from
  // the text of the path, which therefore has to be canonical. A folder whose metadata cannot be
  // read is left out.
  std::set<Identity> ids;
  if (auto info = platform::fstat(dir.get())) ids.emplace(info->device, info->inode);
  for (std::optional<std::string> up = path_parent(folder); up && !up->empty(); up = path_parent(*up)) {
    if (auto info = platform::lstat(*up)) ids.emplace(info->device, info->inode);
  }
  return ids;
}

}  // namespace

Result<CheckedDestination> check_export_destination(const std::string& destination,
                                                    std::span<const std::string> roots) {
  if (destination.empty() || destination.front() != '/') return bad_destination();
  // The leading slash guarantees a match. A trailing slash leaves an empty name, which the
  // extension test refuses.
  const std::size_t slash = destination.rfind('/');
  const std::string name = destination.substr(slash + 1);
  if (!has_archive_extension(name)) return bad_destination();
  auto parent = path_parent(destination);
  if (!parent || parent->empty() || !is_plain_directory(*parent)) return bad_destination();
  // Kept to compare with the pinned folder below, because the path is resolved and opened in
  // separate steps.
  auto checked_parent = platform::lstat(*parent);
  if (!checked_parent) return bad_destination();

  auto canonical = platform::realpath(*parent);
  if (!canonical) return export_io_failure(canonical.error());
  auto dir = platform::pin_directory(*canonical);
  if (!dir) {
    // A canonical path holds no links, so meeting one here means the path changed after realpath;
    // that counts as a bad destination, not an I/O failure.
    if (dir.error().number == platform::kLinkOnTheWay || dir.error().number == ENOTDIR) return bad_destination();
    return export_io_failure(dir.error());
  }
  // The folder held must be the folder checked, not one swapped in since.
  auto held = platform::fstat(dir->get());
  if (!held || held->device != checked_parent->device || held->inode != checked_parent->inode) {
    return bad_destination();
  }
  // Only "does not exist" leaves the name free: a link, even a dangling one, is something there.
  auto existing = platform::stat_at(*dir, name);
  if (existing || existing.error().number != ENOENT) return bad_destination();

  // Tested before the path rules so that ill-formed bytes give "EXPORT_DESTINATION" and not
  // "INVALID_ARCHIVE".
  if (!is_valid_utf8(name)) return bad_destination();
  if (auto valid = validate_relative_path("WTF/" + name); !valid) return std::unexpected(valid.error());

  const std::set<Identity> ancestors = ancestor_identities(*dir, *canonical);
  for (const std::string& root : roots) {
    auto canonical_root = platform::realpath(root);
    // A root that cannot be resolved is passed over, and the remaining roots are still compared.
    if (!canonical_root) continue;
    bool inside = path_lies_within(*canonical, *canonical_root);
    if (auto info = platform::lstat(*canonical_root)) inside = inside || ancestors.contains({info->device, info->inode});
    if (inside) return fail("EXPORT_INSIDE_GAME", "export.insideGame");
  }
  // Braced initialisers run from left to right, so join_path reads the canonical folder before it
  // is moved from.
  return CheckedDestination{join_path(*canonical, name), std::move(*canonical), name, std::move(*dir)};
}

std::optional<std::uint64_t> first_space_needed(std::uint64_t total_bytes, std::uint64_t file_count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t percent = total_bytes / 100;
  if (file_count > kMax / 1024) return std::nullopt;
  const std::uint64_t per_file = file_count * 1024;
  // The first comparison keeps total plus percent from wrapping, which the second relies on. For
  // 1000 bytes in 2 files the estimate is 1000 + 10 + 2048 = 3058, and the result 6116 +
  // 67,108,864 = 67,114,980.
  if (total_bytes > kMax - percent || total_bytes + percent > kMax - per_file) return std::nullopt;
  const std::uint64_t estimate = total_bytes + percent + per_file;
  if (estimate >= (1ull << 63)) return std::nullopt;
  if (2 * estimate > kMax - kFirstSpaceMargin) return std::nullopt;
  return 2 * estimate + kFirstSpaceMargin;
}

Result<ExportTempFile> archive_temp_file(const platform::DirHandle& dir) {
  static const TempNames names = random_temp_names(std::string(kPartialPrefix), 6, std::string(kPartialSuffix),
                                                   kMixedAlphanumeric, kPartialNameTries);
  auto fresh = create_fresh_at(dir, names);
  if (!fresh) return export_io_failure(fresh.error());
  return ExportTempFile{std::move(fresh->fd), std::move(fresh->name)};
}

}  // namespace varnwick
