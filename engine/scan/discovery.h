// The installation list and discovery: turning a folder the user names into the installations
// it holds, finding candidates where the game is usually installed (the Wine prefixes' program
// folders and the installer's registry values in their system.reg), and merging the
// configured list with candidates into one de-duplicated list in key order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/scan/installation.h"

namespace varnwick {

// The configured list holds at most this many installations ("INSTALLATION_LIMIT").
inline constexpr std::size_t kInstallationLimit = 64;
// At most this many entries of a folder are looked at when it is resolved.
inline constexpr std::size_t kFolderEntryLimit = 2048;
// At most this many candidates are considered in one merge.
inline constexpr std::size_t kCandidateLimit = 2048;
// A system.reg larger than this is not read at all.
inline constexpr std::uint64_t kSystemRegistryLimit = 64ULL * 1024 * 1024;

// The installer's registry keys, in query order.
inline constexpr std::array<std::string_view, 7> INSTALL_REGISTRY_KEYS{{
    "HKLM\\SOFTWARE\\Blizzard Entertainment\\World of Warcraft",
    "HKLM\\SOFTWARE\\WOW6432Node\\Blizzard Entertainment\\World of Warcraft",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft Forever",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft Classic",
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft Forever",
    "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\World of Warcraft Classic",
}};
// The values read in each key, in query order.
inline constexpr std::array<std::string_view, 2> kInstallRegistryValues{{"InstallPath", "InstallLocation"}};

// The answer of every installation-list command.
struct InstallationsView {
  std::vector<InstallationRecord> installations;
  std::optional<std::string> selectedPath;
};

// The installations in the folder `path`: the folder itself when it is one, otherwise its
// valid direct sub-folders among its first kFolderEntryLimit entries, in installation_order.
// A sub-folder whose name is not UTF-8 is skipped like an unreadable entry. Fails with
// "INVALID_INSTALLATION" / "errors.invalidInstallation" for a relative path, a path that is
// not a plain folder or not UTF-8, a folder that cannot be listed, and one that holds none.
Result<std::vector<InstallationRecord>> resolve_installation_path(const std::string& path);

// Every configured path (classified, whether it exists or not; a later spelling of the same
// folder replaces an earlier one) plus the installations resolved from the first
// kCandidateLimit candidates (a product-folder candidate brings in its parent first, so its
// siblings come too; a configured or earlier record of the same folder wins). Ordered by
// canonical key bytes. Never fails; a candidate that does not resolve is skipped.
std::vector<InstallationRecord> collect_installations(std::span<const std::string> configured,
                                                      std::span<const std::string> candidates);

// The Wine prefixes to search: `wineprefix` when set, then `home`/.wine; empty or relative
// values are skipped, and a prefix named twice is searched once.
std::vector<std::string> wine_prefixes(const std::optional<std::string>& wineprefix,
                                       const std::optional<std::string>& home);
// wine_prefixes of $WINEPREFIX and $HOME.
std::vector<std::string> wine_prefixes_from_environment();

// Candidate folders of the usual install locations: for each prefix the "World of Warcraft"
// folders in drive_c/Program Files, drive_c/Program Files (x86) and drive_c/users/Public;
// then the absolute paths that the installer's registry values name, in query order and
// mapped onto this host. Duplicates are kept. Never fails; whatever cannot be read only means
// fewer candidates.
std::vector<std::string> default_install_locations(std::span<const std::string> prefixes);
// default_install_locations of wine_prefixes_from_environment().
std::vector<std::string> default_install_locations();

// The REG_SZ strings of the installer's values found in the Wine registry file `system_reg`,
// one per found value, in query order (key, then value name). Nothing when the file is not a
// regular file, is over kSystemRegistryLimit, or does not start as a Wine registry file.
std::vector<std::string> read_install_registry_values(const std::string& system_reg);

// The host path of a Windows drive path inside a Wine prefix: the drive letter resolved through
// `prefix`/dosdevices, "." and ".." taken as Windows takes them, separators as "/", a trailing
// separator kept. None for a path that is not absolute by drive, or an unmapped drive.
std::optional<std::string> map_windows_path(const std::string& prefix, std::string_view windows_path);

// The view of a configured list: its installations merged without candidates, and the
// selection copied unchanged.
InstallationsView installation_list_response(std::span<const std::string> wow_directories,
                                             const std::optional<std::string>& selected_installation);

// {"installations": [records...], "selectedPath": text or null}; fails with
// kInvalidUtf8PathText when a path is not valid UTF-8.
std::expected<Json, std::string> installations_view_json(const InstallationsView& view);

// --- Edits of the configured list -----------------------------------------------------------
// The steps of the installation-list commands between reading and storing the preferences.
// Each either succeeds or leaves the list and the selection exactly as they were, so that a
// failed command stores nothing.

// Path equality of the list commands, without the file system: both paths split into
// components ("/" separates; repeated separators, "." components and a trailing separator
// vanish), names compared byte for byte. "/a/b/" equals "/a//./b"; "/a/B" does not equal "/a/b".
bool same_path(std::string_view a, std::string_view b);

// Discovery for the list: the configured paths merged with the usual install locations
// (`locations`) and the configured paths themselves as candidates, so a configured game folder
// or product folder brings in the installations beside and below it. The merged paths in key
// order, or none when they equal `configured` one by one (nothing to store). More than
// kInstallationLimit: "INSTALLATION_LIMIT" / "errors.scanLimit".
Result<std::optional<std::vector<std::string>>> discover_installation_list(std::span<const std::string> configured,
                                                                          std::span<const std::string> locations);

// The canonical key of the one installation to select after adding `resolved`: only when
// `select` is asked and the folder resolved to exactly one installation.
std::optional<std::string> installation_to_select(std::span<const InstallationRecord> resolved, bool select);

// Appends each resolved path whose folder is not listed yet (by canonical key, entries appended
// here included), refusing with "INSTALLATION_LIMIT" / "errors.scanLimit" a new one while the
// list holds kInstallationLimit. Then selects the first entry with `select_key`, or without a
// key the first entry when nothing is selected.
Result<void> add_installations(std::vector<std::string>& wow_directories, std::optional<std::string>& selected,
                               std::span<const InstallationRecord> resolved,
                               const std::optional<std::string>& select_key);

// Removes every entry that is the same path as `path` (same_path, no file system), and clears
// the selection when it is that path. Nothing to remove is no error.
void remove_installation_entry(std::vector<std::string>& wow_directories, std::optional<std::string>& selected,
                               std::string_view path);

// Selects `path` as given, when it is a configured installation ("UNAUTHORIZED_INSTALLATION" /
// "errors.invalidInstallation" otherwise) that is still valid ("INVALID_INSTALLATION" /
// "errors.invalidInstallation" otherwise).
Result<void> select_installation_entry(std::span<const std::string> wow_directories,
                                       std::optional<std::string>& selected, const std::string& path);

}  // namespace varnwick
