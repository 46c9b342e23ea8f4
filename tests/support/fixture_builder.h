// Builders for the file-system fixtures of the installation, scan, export and import tests:
// fake game installations, a game folder with product folders, a fake Wine prefix with its
// system.reg, a fake /proc with Wine-style processes, and a scriptable SystemProbe.
// Every builder works inside a folder the test owns (a TempDir) and throws std::runtime_error
// when the file system refuses, which fails the test.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/scan/process_probe.h"

namespace varnwick::testing {

// Names that test how code copes with what a file system allows.
inline constexpr std::string_view kNotUtf8Name = "bad-\xFF\xFE-name";
inline constexpr std::string_view kNewlineName = "line\nbreak";
inline constexpr std::string_view kBackslashName = "back\\slash";
inline constexpr std::string_view kBlankName = "  spaced name  ";
inline constexpr std::string_view kNonAsciiName = "Ünïcødé-ß";

// A TOC file's directives, in the order written ("## Key: Value").
using TocFields = std::vector<std::pair<std::string, std::string>>;

// A fake installation: a folder holding Interface/AddOns and WTF, plus whatever a test adds.
// Relative paths use "/" and may hold any byte but NUL.
class FakeInstallation {
 public:
  // Creates `root` (and its parents) with Interface/AddOns and WTF.
  explicit FakeInstallation(std::string root);

  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string operator/(std::string_view relative) const;

  // Writes a file, creating its folders.
  FakeInstallation& file(std::string_view relative, std::string_view content);
  FakeInstallation& folder(std::string_view relative);
  // A symbolic link at `relative` pointing at `target` (taken as written).
  FakeInstallation& link(std::string_view relative, const std::string& target);
  FakeInstallation& fifo(std::string_view relative);
  // Removes a file, link or whole tree (e.g. "WTF" to break the layout).
  FakeInstallation& remove(std::string_view relative);

  // `.flavor.info` and `.build.info` with exactly this content.
  FakeInstallation& flavor_info(std::string_view content);
  FakeInstallation& build_info(std::string_view content);
  // A `.build.info` in the launcher's layout with one row per (product, version); the first
  // row is active.
  FakeInstallation& build_info_rows(const std::vector<std::pair<std::string, std::string>>& product_versions);

  // Interface/AddOns/<name>/<name>.toc with `fields` (an interface number and a title when
  // none are given).
  FakeInstallation& addon(std::string_view name, const TocFields& fields = {});
  // Interface/AddOns/<addon>/<toc_name> with exactly this content.
  FakeInstallation& toc(std::string_view addon, std::string_view toc_name, std::string_view content);
  // Interface/AddOns/<addon>/<relative>.
  FakeInstallation& addon_file(std::string_view addon, std::string_view relative, std::string_view content);

  // WTF/Account/<account>, WTF/Account/<account>/<realm>/<character>.
  FakeInstallation& account(std::string_view account);
  FakeInstallation& character(std::string_view account, std::string_view realm, std::string_view character);
  // WTF/Account/<account>/SavedVariables/<file>.
  FakeInstallation& account_saved_variables(std::string_view account, std::string_view file,
                                            std::string_view content);
  // WTF/Account/<account>/<realm>/<character>/SavedVariables/<file>.
  FakeInstallation& character_saved_variables(std::string_view account, std::string_view realm,
                                              std::string_view character, std::string_view file,
                                              std::string_view content);
  // WTF/Config.wtf.
  FakeInstallation& config_wtf(std::string_view content);

 private:
  std::string root_;
};

// The text of a TOC file with these directives, lines ending in "\n".
std::string toc_text(const TocFields& fields);

// A game's main folder ("World of Warcraft") holding product folders.
class FakeGameFolder {
 public:
  // Creates `path` (and its parents).
  explicit FakeGameFolder(std::string path);
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const;
  // An installation in the product folder `folder_name` ("_retail_", "_classic_", ...).
  FakeInstallation product(std::string_view folder_name) const;

 private:
  std::string path_;
};

// A fake Wine prefix: drive_c with its program and public folders, dosdevices/c: linked to
// ../drive_c and z: to "/", and a system.reg that the test fills.
class FakeWinePrefix {
 public:
  // Creates the prefix at `path`; system.reg starts as a registry file without the game's keys.
  explicit FakeWinePrefix(std::string path);

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const;
  std::string drive_c() const;
  std::string program_files() const;
  std::string program_files_x86() const;
  std::string users_public() const;

  // The game folder "World of Warcraft" under drive_c/<under>.
  FakeGameFolder game_folder(std::string_view under = "Program Files (x86)") const;

  // Sets a REG_SZ value of a key (written as in INSTALL_REGISTRY_KEYS, "HKLM\..." with
  // backslashes) and rewrites system.reg in Wine's format and escapes.
  FakeWinePrefix& registry_value(std::string_view key, std::string_view name, std::string_view value);
  // Replaces system.reg with exactly this content.
  FakeWinePrefix& system_reg(std::string_view content);
  // dosdevices/<letter>: as a link to `target`.
  FakeWinePrefix& drive(char letter, const std::string& target);

  // The Windows spelling ("C:\...") of a host path below drive_c.
  std::string windows_path(const std::string& host_path) const;

 private:
  void write_registry() const;

  std::string path_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> keys_;
};

// A string in Wine's registry-file escaping, without the surrounding delimiters.
std::string wine_registry_escape(std::string_view text);

// A fake proc file system: one folder per process with cmdline, maps and environ.
class FakeProc {
 public:
  // Creates the folder `root`.
  explicit FakeProc(std::string root);
  const std::string& root() const { return root_; }

  // A process with this argument vector, map listing lines (file paths) and environment.
  FakeProc& process(int pid, const std::vector<std::string>& argv, const std::vector<std::string>& mapped_files = {},
                    const std::vector<std::string>& environment = {});
  // A Wine client: argv[0] the Windows path of its executable, which it has mapped from
  // `host_executable` (beside a few system libraries).
  FakeProc& wine_client(int pid, std::string_view windows_executable, const std::string& host_executable);
  // A Wine client without the executable in its map listing: only its environment (WINEPREFIX)
  // tells where its drive lies.
  FakeProc& wine_client_in_prefix(int pid, std::string_view windows_executable, const std::string& prefix);
  // A kernel thread: an empty command line.
  FakeProc& kernel_thread(int pid);
  // A process whose `file` ("cmdline", "maps" or "environ") is there but cannot be read.
  FakeProc& unreadable(int pid, std::string_view file = "cmdline");
  // A process that has ended: its folder is gone.
  FakeProc& remove(int pid);

 private:
  std::string pid_dir(int pid) const;
  std::string root_;
};

// A SystemProbe whose answers a test sets, and which records what it was asked.
class FakeSystemProbe final : public SystemProbe {
 public:
  FakeSystemProbe& set_locations(std::vector<std::string> locations);
  FakeSystemProbe& set_any(ProcessStatus status);
  // The answer for one root (by exact spelling); other roots get set_default_installation's.
  FakeSystemProbe& set_installation(const std::string& root, ProcessStatus status);
  FakeSystemProbe& set_default_installation(ProcessStatus status);

  std::vector<std::string> default_install_locations() const override;
  ProcessStatus detect_any_game_process() const override;
  ProcessStatus detect_installation_process(const std::string& root) const override;

  int location_calls() const { return location_calls_.load(); }
  int any_calls() const { return any_calls_.load(); }
  // The roots asked about, in order.
  std::vector<std::string> asked_roots() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> locations_;
  ProcessStatus any_ = ProcessStatus::not_running;
  std::map<std::string, ProcessStatus> by_root_;
  ProcessStatus default_installation_ = ProcessStatus::not_running;
  mutable std::vector<std::string> asked_;
  mutable std::atomic<int> location_calls_{0};
  mutable std::atomic<int> any_calls_{0};
};

}  // namespace varnwick::testing
