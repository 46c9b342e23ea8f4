// The analysis of an archive against the installation it is to go into: every archive entry is
// relocated by the user's profile mappings, resolved to a target inside the installation,
// compared with the file there now, and decided (written or left alone) from its status, the
// user's per-file choice and the import mode. Two entries that would reach one file, or a file
// that would stand where another entry needs a folder, are refused here, before anything is
// written. Nothing here writes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/archive/archive_reader.h"
#include "engine/archive/manifest.h"
#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/scan/installation.h"
#include "engine/scan/process_probe.h"

namespace varnwick {

// Only `selective` changes the analysis; `compare` is analysed exactly like `restore`.
enum class ImportMode : std::uint8_t { restore, selective, compare };
enum class ChoiceAction : std::uint8_t { keep, replace, skip };
enum class ImportFileStatus : std::uint8_t { new_file, same, conflict };

inline constexpr std::array<std::pair<std::string_view, ImportMode>, 3> kImportModes{{
    {"restore", ImportMode::restore},
    {"selective", ImportMode::selective},
    {"compare", ImportMode::compare},
}};
inline constexpr std::array<std::pair<std::string_view, ChoiceAction>, 3> kChoiceActions{{
    {"keep", ChoiceAction::keep},
    {"replace", ChoiceAction::replace},
    {"skip", ChoiceAction::skip},
}};

std::string_view choice_action_text(ChoiceAction action);
// "new", "same" or "conflict".
std::string_view import_file_status_text(ImportFileStatus status);

// The user's decision for one archive entry, named by its archive path.
struct Choice {
  std::string path;
  ChoiceAction action = ChoiceAction::keep;
  bool operator==(const Choice&) const = default;
};

// A profile folder of the archive put at another profile folder of the installation.
struct Mapping {
  std::string source;
  std::string destination;
  bool operator==(const Mapping&) const = default;
};

struct Options {
  ImportMode mode = ImportMode::restore;
  std::vector<std::string> selected;  // archive paths ticked for a selective import
  std::vector<Choice> choices;
  std::vector<Mapping> mappings;
  bool operator==(const Options&) const = default;
};

// One manifest entry as the analysis decided it.
struct ImportFile {
  std::string source;       // the archive path
  std::string destination;  // relative target after relocation, letter case as written
  std::uint64_t size = 0;
  std::string source_hash;
  std::optional<std::string> current_hash;  // the file at the target now; none when absent
  std::optional<std::uint64_t> current_size;
  ImportFileStatus status = ImportFileStatus::new_file;
  ChoiceAction action = ChoiceAction::replace;
  bool write = false;
  bool operator==(const ImportFile&) const = default;
};

struct ImportSummary {
  std::vector<ImportFile> files;  // one per entry, in manifest order
  std::uint64_t write_count = 0;
  std::uint64_t backup_count = 0;  // written files that replace a file
  std::uint64_t total_bytes = 0;   // bytes written
  std::string source_label;
  std::string source_variant;
  GameVariant destination_variant = GameVariant::unknown;
  std::vector<std::string> accounts;  // ascending byte order, archive names
  std::vector<std::string> profiles;
  std::vector<std::string> addons;
  bool relocated = false;
  ProcessStatus process_status = ProcessStatus::unknown;
};

// What a successful analysis found, ready to be kept as a plan.
struct ImportAnalysis {
  std::string root;           // the installation's canonical path
  std::string archive_hash;   // the manifest hash of the archive that was verified
  Manifest manifest;          // as verified
  ImportSummary summary;
};

// The bytes of files that a written file replaces, and so must be backed up, may add up to
// this much; exactly this much passes.
inline constexpr std::uint64_t kMaxImportBackupBytes = 68'719'476'736;  // 64 GiB

// What the written files add up to. Each refusal ("INVALID_ARCHIVE" / "export.invalidArchive")
// comes at the file that crosses the limit and leaves the totals as they were.
struct ImportTotals {
  std::uint64_t write_count = 0;
  std::uint64_t backup_count = 0;
  std::uint64_t total_bytes = 0;   // never wraps
  std::uint64_t backup_bytes = 0;  // at most kMaxImportBackupBytes
  Result<void> add_written(std::uint64_t size, std::optional<std::uint64_t> current_size);
};

// The paths the analysis is asked about and what it may ask of the host.
struct ImportAnalysisRequest {
  std::string archive;
  std::string destination;
  Options options;
  std::span<const std::string> configured;  // the user's installation list
};

// Analyses `request.archive` against `request.destination`. In order: the destination is one
// of `configured`; both paths are absolute ("IMPORT_FAILED" / "import.unsafePath"); the
// destination passes ensure_safe_path and has the installation layout; its canonical path is
// the root; the archive path itself is no folder and no link; the archive is opened once and
// its header, every entry (with `progress`) and its manifest hash are read through that one
// descriptor, so the manifest kept is exactly the one verified; an inventory archive is
// refused ("import.inventoryOnly"); then mappings, choices, the selected set, every entry, the
// file-and-folder rule, the totals, the sets and the game-client status of the root. The first
// failure is answered; the cancel flag is tested during the verification and before every
// entry.
Result<ImportAnalysis> analyze_import(const ImportAnalysisRequest& request, const CancelFlag& cancel,
                                      const VerifyProgress& progress, const SystemProbe& probe);

// Whether some text of `set` starts with `prefix` followed by "/" (bytes, letter case counts).
bool any_key_under(const std::set<std::string>& set, std::string_view prefix);

// The mapping (source, destination) of `table` whose source is the longest folder of `path`
// (never `path` itself), compared byte for byte; none when no source is a folder of it.
std::optional<std::pair<std::string_view, std::string_view>> find_mapping_for(
    const std::map<std::string, std::string>& table, std::string_view path);

// The decision for one entry: its action and whether it is written.
std::pair<ChoiceAction, bool> decide_import_file(ImportFileStatus status, std::optional<ChoiceAction> choice,
                                                 bool selective_and_not_selected);

}  // namespace varnwick
