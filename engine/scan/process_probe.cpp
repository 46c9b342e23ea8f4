/*
 * Reads numbered process folders under a proc root and reduces them to one of three statuses. A
 * machine-wide answer takes one scan of the command lines. An answer for one installation takes
 * that scan first and, unless it rules clients out, a second one that also reads `maps` and
 * perhaps `environ` of each client. The readers pass failures up as a ReadOutcome, so the scans
 * can drop a process that ended but count one that could not be read. The status functions work on
 * the collected structs alone and touch no process, which lets tests feed them by hand.
 */
#include "engine/scan/process_probe.h"

#include <cerrno>
#include <optional>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/utf8_text.h"
#include "engine/scan/discovery.h"
#include "engine/scan/installation.h"

namespace varnwick {

namespace {

// argv[0] of a Wine client is a Windows path, up to 32767 UTF-16 units.
constexpr std::size_t kCommandLineLimit = 128 * 1024;
// A game client maps a few thousand files; its map listing stays far below this.
constexpr std::uint64_t kMapsLimit = 32ULL * 1024 * 1024;
constexpr std::uint64_t kEnvironmentLimit = 4ULL * 1024 * 1024;

// The scans treat the three apart: vanished is skipped without a trace, unreadable raises a count
// that can turn the answer into unknown, and ok lets the value be used.
enum class ReadOutcome { ok, vanished, unreadable };

template <typename T>
struct ProcRead {
  // Unless this is ok, the value is just its default. For client_executable even ok may come with
  // an empty optional, which means the process is there but its path cannot be told.
  ReadOutcome outcome;
  T value{};
};

// A process that ended between the listing and a read answers ESRCH, or ENOENT once its
// folder is gone. A file missing from a folder that is still there is merely unreadable.
ReadOutcome outcome_of(const std::string& pid_dir, int err) {
  if (err == ESRCH) return ReadOutcome::vanished;
  if (err == ENOENT) {
    // ENOENT alone is ambiguous, so the folder itself is looked up. If that lookup fails with
    // another error, the process is not assumed gone and the read stays unreadable.
    auto info = platform::lstat(pid_dir);
    if (!info && info.error().number == ENOENT) return ReadOutcome::vanished;
  }
  return ReadOutcome::unreadable;
}

bool is_pid_name(std::string_view name) {
  // Without this check the loop would accept an empty name, as it finds no character to object to.
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// argv[0] of a process: the bytes of its cmdline up to the first NUL. Empty for a kernel
// thread or a zombie, which have no command line.
ProcRead<std::string> read_argv0(const std::string& pid_dir) {
  auto fd = platform::open_regular_read(join_path(pid_dir, "cmdline"));
  if (!fd) return {outcome_of(pid_dir, fd.error().number)};
  std::string data;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto n = platform::read(fd->get(), buffer);
    if (!n) return {outcome_of(pid_dir, n.error().number)};
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    std::size_t nul = chunk.find('\0');
    // When no NUL is found, `nul` is npos and substr takes the whole chunk, so a long argv[0] is
    // joined over several reads.
    data.append(chunk.substr(0, nul));
    if (nul != std::string_view::npos) return {ReadOutcome::ok, std::move(data)};
    // Checked after the NUL test, so it stops only a name that is still going on. 32767 UTF-16
    // units need at most 3 bytes each in UTF-8, 98301 bytes, which fits below the limit of 131072.
    if (data.size() > kCommandLineLimit) return {ReadOutcome::unreadable};
  }
  return {ReadOutcome::ok, std::move(data)};
}

ProcRead<std::string> read_proc_file(const std::string& pid_dir, std::string_view name, std::uint64_t cap) {
  auto content = read_file_capped(join_path(pid_dir, name), cap);
  if (!content) {
    auto kind = content.error().kind;
    // These two kinds are judged by their OS error number, which may show that the process ended.
    // Any other kind counts as unreadable.
    if (kind == ReadFailure::missing || kind == ReadFailure::io) {
      return {outcome_of(pid_dir, content.error().os.number)};
    }
    return {ReadOutcome::unreadable};
  }
  return {ReadOutcome::ok, std::move(*content)};
}

// Cuts at either separator, since argv[0] may be a Windows or a Linux path: "C:\GAMES\WOW.EXE"
// gives "WOW.EXE". The result is a view into the argument and must not outlive it.
std::string_view image_name_of(std::string_view argv0) {
  std::size_t cut = argv0.find_last_of("\\/");
  return cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
}

// Cuts at "/" alone, because a backslash is an ordinary character in a Linux file name.
std::string_view last_posix_name(std::string_view path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The kernel writes a newline in a mapped file's name as "\012"; nothing else is escaped.
std::string unescape_maps_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "\\012") == 0) {
      out.push_back('\n');
      // Together with the loop's own step this passes the four characters of the escape.
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The mapped file whose name is `image_name` (ASCII case ignored, as Wine finds files), when
// the listing names exactly one such file.
std::optional<std::string> executable_from_maps(std::string_view maps, std::string_view image_name) {
  std::optional<std::string> found;
  for (std::string_view line : split_output_lines(maps)) {
    // address perms offset dev inode, then the path after padding.
    std::size_t pos = 0;
    // Each round skips one field and the spaces after it, so five rounds end at the first
    // character of the path, which may itself hold spaces. An anonymous mapping has no path and
    // ends with npos.
    for (int field = 0; field < 5 && pos != std::string_view::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string_view::npos) pos = line.find_first_not_of(' ', pos);
    }
    if (pos == std::string_view::npos) continue;
    std::string_view path = line.substr(pos);
    // Entries such as "[heap]" are no files. The kernel adds " (deleted)" when the mapped file was
    // unlinked, so that text is not a path to compare.
    if (!path.starts_with('/') || path.ends_with(" (deleted)")) continue;
    std::string unescaped = unescape_maps_path(path);
    if (!names_equal_ignore_case(last_posix_name(unescaped), image_name)) continue;
    // One executable is usually mapped in several segments, so the same path coming up again is
    // normal and only a different path makes the result ambiguous.
    if (found && *found != unescaped) return std::nullopt;  // two candidates: cannot tell
    found = std::move(unescaped);
  }
  return found;
}

// The Wine prefix a process runs in: its WINEPREFIX, else its HOME's .wine, as Wine chooses.
std::optional<std::string> prefix_from_environment(std::string_view environ) {
  std::optional<std::string> wineprefix;
  std::optional<std::string> home;
  // Entries are separated by NUL. If a variable occurs twice the later one wins, and a last entry
  // without a NUL is still looked at before the loop breaks.
  while (!environ.empty()) {
    std::size_t end = environ.find('\0');
    std::string_view entry = environ.substr(0, end);
    if (entry.starts_with("WINEPREFIX=")) wineprefix = std::string(entry.substr(11));
    if (entry.starts_with("HOME=")) home = std::string(entry.substr(5));
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  auto prefixes = wine_prefixes(wineprefix, home);
  if (prefixes.empty()) return std::nullopt;
  return prefixes.front();
}

// The host path of a client's executable, or none when it cannot be told.
ProcRead<std::optional<std::string>> client_executable(const std::string& pid_dir, std::string_view argv0) {
  // The mapping is tried first because it names the host file itself. Maps that are unreadable or
  // ambiguous do not end the search: the environment is tried next.
  auto maps = read_proc_file(pid_dir, "maps", kMapsLimit);
  if (maps.outcome == ReadOutcome::vanished) return {ReadOutcome::vanished};
  if (maps.outcome == ReadOutcome::ok) {
    if (auto path = executable_from_maps(maps.value, image_name_of(argv0))) return {ReadOutcome::ok, path};
  }
  auto environ = read_proc_file(pid_dir, "environ", kEnvironmentLimit);
  if (environ.outcome == ReadOutcome::vanished) return {ReadOutcome::vanished};
  // Reported as ok without a path, not as unreadable. The caller tests the optional and counts the
  // client there.
  if (environ.outcome != ReadOutcome::ok) return {ReadOutcome::ok, std::nullopt};
  auto prefix = prefix_from_environment(environ.value);
  if (!prefix) return {ReadOutcome::ok, std::nullopt};
  return {ReadOutcome::ok, map_windows_path(*prefix, argv0)};
}

}  // namespace

std::string_view process_status_text(ProcessStatus status) {
  switch (status) {
    case ProcessStatus::running: return "running";
    case ProcessStatus::not_running: return "not_running";
    case ProcessStatus::unknown: return "unknown";
  }
  return "unknown";
}

void write_process_status(Json& object, ProcessStatus status) {
  object["processStatus"] = std::string(process_status_text(status));
}

bool is_game_image_name(std::string_view image_name) {
  std::size_t dot = image_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!names_equal_ignore_case(image_name.substr(dot + 1), "exe")) return false;
  std::string_view stem = image_name.substr(0, dot);
  for (std::string_view name : GAME_PROCESS_NAMES) {
    if (names_equal_ignore_case(stem, name)) return true;
  }
  return false;
}

ProcessStatus any_game_process_status(const ProcessListing& listing) {
  if (!listing.taken) return ProcessStatus::unknown;
  for (const std::string& name : listing.image_names) {
    if (is_game_image_name(name)) return ProcessStatus::running;
  }
  // Comes after the search for a client, so one found client outweighs any number of unreadable
  // processes.
  if (listing.unreadable > 0 || listing.image_names.empty()) return ProcessStatus::unknown;
  return ProcessStatus::not_running;
}

ProcessStatus installation_process_status(const GameClientQuery& query, const std::string& root) {
  bool uncertain = !query.finished || query.unreadable > 0;
  std::string root_key = canonical_path_key(root);
  for (const std::string& executable : query.executables) {
    auto parent = path_parent(executable);
    if (!parent) {
      uncertain = true;
      continue;
    }
    // Both sides go through canonical_path_key, so a root with a trailing slash or a path through
    // ".." still matches. A match ends the loop at once, whatever was uncertain before it.
    if (canonical_path_key(*parent) == root_key) return ProcessStatus::running;
    // A relative folder such as "_retail_" cannot be placed on this host, so failing to match
    // proves nothing.
    if (!parent->starts_with('/')) uncertain = true;
  }
  return uncertain ? ProcessStatus::unknown : ProcessStatus::not_running;
}

ProcfsProcessSource::ProcfsProcessSource(std::string proc_root) : root_(std::move(proc_root)) {}

ProcessListing ProcfsProcessSource::list_processes() const {
  ProcessListing listing;
  auto entries = platform::list_directory(root_);
  if (!entries) return listing;
  listing.taken = true;
  for (const platform::DirEntry& entry : *entries) {
    // /proc also holds entries that are not process folders, such as "self" and "meminfo".
    if (!is_pid_name(entry.name)) continue;
    auto argv0 = read_argv0(join_path(root_, entry.name));
    if (argv0.outcome == ReadOutcome::vanished) continue;
    if (argv0.outcome == ReadOutcome::unreadable) {
      ++listing.unreadable;
      continue;
    }
    if (argv0.value.empty()) continue;  // kernel threads and zombies run no program
    listing.image_names.emplace_back(image_name_of(argv0.value));
  }
  return listing;
}

GameClientQuery ProcfsProcessSource::query_game_clients() const {
  GameClientQuery query;
  auto entries = platform::list_directory(root_);
  if (!entries) return query;
  for (const platform::DirEntry& entry : *entries) {
    if (!is_pid_name(entry.name)) continue;
    std::string pid_dir = join_path(root_, entry.name);
    auto argv0 = read_argv0(pid_dir);
    if (argv0.outcome == ReadOutcome::vanished) continue;
    // A process whose name cannot be read may be a client.
    if (argv0.outcome == ReadOutcome::unreadable) {
      ++query.unreadable;
      continue;
    }
    if (argv0.value.empty() || !is_game_image_name(image_name_of(argv0.value))) continue;
    auto executable = client_executable(pid_dir, argv0.value);
    if (executable.outcome == ReadOutcome::vanished) continue;
    // An empty optional is the one sign that the client's path could not be told.
    if (executable.value) {
      query.executables.push_back(std::move(*executable.value));
    } else {
      ++query.unreadable;
    }
  }
  // Set after the loop, so the early return for a failed directory listing leaves it false.
  query.finished = true;
  return query;
}

ProcessStatus detect_any_game_process(const ProcessSource& source) {
  return any_game_process_status(source.list_processes());
}

ProcessStatus detect_installation_process(const ProcessSource& source, const std::string& root) {
  // Both running and unknown go on to the query. It scans the processes afresh, so a client that
  // ended since the first scan is no longer seen.
  if (detect_any_game_process(source) == ProcessStatus::not_running) return ProcessStatus::not_running;
  return installation_process_status(source.query_game_clients(), root);
}

ProcessStatus detect_any_game_process() { return detect_any_game_process(ProcfsProcessSource()); }

ProcessStatus detect_installation_process(const std::string& root) {
  return detect_installation_process(ProcfsProcessSource(), root);
}

std::vector<std::string> HostSystemProbe::default_install_locations() const {
  // The qualified name is needed: a plain call would find this member first and recurse without
  // end.
  return varnwick::default_install_locations();
}

HostSystemProbe::HostSystemProbe(std::string proc_root) : processes_(std::move(proc_root)) {}

const SystemProbe& host_system_probe() {
  // Built on the first call and kept until the program exits, so the returned reference can be
  // held. C++ makes this initialization thread-safe.
  static const HostSystemProbe probe;
  return probe;
}

ProcessStatus HostSystemProbe::detect_any_game_process() const {
  return varnwick::detect_any_game_process(processes_);
}

ProcessStatus HostSystemProbe::detect_installation_process(const std::string& root) const {
  return varnwick::detect_installation_process(processes_, root);
}

}  // namespace varnwick
