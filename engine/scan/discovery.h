// The installation list and discovery: turning a folder the user names into the installations
// it holds, finding candidates where the game is usually installed (the Wine prefixes' program
// folders and the installer's registry values in their system.reg), and merging the
// configured list with candidates into one de-duplicated list in key order.
#pragma once

#include <array>
#include <cstdint>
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

// The absolute paths that `reg.exe query KEY /v NAME` printed: for each line holding
// "REG_SZ", the text after it, trimmed. Lines end at "\n" (a "\r" before it is dropped);
// invalid UTF-8 becomes U+FFFD.
std::vector<std::string> parse_reg_query_output(std::string_view output);

// The view of a configured list: its installations merged without candidates, and the
// selection copied unchanged.
InstallationsView installation_list_response(std::span<const std::string> wow_directories,
                                             const std::optional<std::string>& selected_installation);

}  // namespace varnwick
