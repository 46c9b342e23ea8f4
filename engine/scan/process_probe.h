// Game-client detection: is a game client running on this machine, and is one running that was
// started from a given installation. The rules that turn what the system shows into running,
// not running or unknown live here once; a ProcessSource supplies the facts (a scan of /proc on
// this host). Whatever cannot be read leads to unknown, never to not running.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"  // Json

namespace varnwick {

enum class ProcessStatus : std::uint8_t { running, not_running, unknown };

// "running", "not_running" or "unknown".
std::string_view process_status_text(ProcessStatus status);

// Adds the member "processStatus" with the status's text to `object` (a JSON object).
void write_process_status(Json& object, ProcessStatus status);

// Image names of the game clients without ".exe", compared ignoring ASCII case.
inline constexpr std::array<std::string_view, 12> GAME_PROCESS_NAMES{{
    "wow", "wow-64", "wow-arm64", "wowclassic", "wowclassic-arm64", "wowb",
    "wowb-arm64", "wowt", "wowt-arm64", "wowf", "wowf-arm64", "wowforever",
}};

// Whether an image name ("Wow.exe") is a game client's: split at its last ".", the suffix is
// "exe" and the stem one of GAME_PROCESS_NAMES, both ignoring ASCII case.
bool is_game_image_name(std::string_view image_name);

// What the machine's process list showed.
struct ProcessListing {
  bool taken = false;                    // the list could be taken at all
  std::vector<std::string> image_names;  // one per listed process that told its name
  std::size_t unreadable = 0;            // listed processes whose name could not be read
};

// What the query for the executables of the running game clients showed.
struct GameClientQuery {
  bool finished = false;                 // the enumeration ran to its end
  std::vector<std::string> executables;  // the executable path of each client that told it
  std::size_t unreadable = 0;            // clients whose executable could not be read
};

// Machine-wide: running when a listed name is a game client's; otherwise unknown when the list
// could not be taken, a process could not be read or the list is empty; else not running.
ProcessStatus any_game_process_status(const ProcessListing& listing);

// For one installation root: running when a client's executable lies directly in `root` (same
// canonical key as its parent folder), whatever else the query showed; otherwise unknown when
// the query did not finish, a client's executable could not be read, or an executable has no
// absolute parent folder; else not running. A client of a sibling installation does not count.
ProcessStatus installation_process_status(const GameClientQuery& query, const std::string& root);

// Where the process facts come from. Implementations never fail: what cannot be read shows
// as an untaken list, an unfinished query or an unreadable count.
class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual ProcessListing list_processes() const = 0;
  virtual GameClientQuery query_game_clients() const = 0;
};

// The processes of this host, read from a proc file system at `proc_root`. A process's image
// name is the last component of its argv[0] (a Wine process shows the Windows path of its
// executable there). A client's executable is the file of that name that it has mapped
// (`maps`), or else argv[0] mapped through the Wine prefix of its environment. A process that
// ends while it is read is left out; any other read failure counts as unreadable.
class ProcfsProcessSource final : public ProcessSource {
 public:
  explicit ProcfsProcessSource(std::string proc_root = "/proc");
  ProcessListing list_processes() const override;
  GameClientQuery query_game_clients() const override;

 private:
  std::string root_;
};

// The two detections over a source. The client query runs only when the process list does not
// already rule every game client out.
ProcessStatus detect_any_game_process(const ProcessSource& source);
ProcessStatus detect_installation_process(const ProcessSource& source, const std::string& root);
// The same over this host's /proc.
ProcessStatus detect_any_game_process();
ProcessStatus detect_installation_process(const std::string& root);

// The system queries bundled for code that takes them as one dependency. Stateless.
class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  virtual std::vector<std::string> default_install_locations() const = 0;
  virtual ProcessStatus detect_any_game_process() const = 0;
  virtual ProcessStatus detect_installation_process(const std::string& root) const = 0;
};

// The probe of this host: the Wine prefixes of the environment and the proc file system at
// `proc_root`.
class HostSystemProbe final : public SystemProbe {
 public:
  explicit HostSystemProbe(std::string proc_root = "/proc");
  std::vector<std::string> default_install_locations() const override;
  ProcessStatus detect_any_game_process() const override;
  ProcessStatus detect_installation_process(const std::string& root) const override;

 private:
  ProcfsProcessSource processes_;
};

// The one probe of this host that engine operations use when their caller names none.
const SystemProbe& host_system_probe();

}  // namespace varnwick
