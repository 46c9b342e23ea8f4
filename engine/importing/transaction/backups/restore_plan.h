// Restoring a backup: putting every file an earlier import or restore recorded back into the
// state its journal calls `before`. Planning reads the backup and the installation and decides
// per file what is still needed; the run checks all of it again and writes through the import
// transaction, with the current state as its `before` and the backed-up state as its `after`,
// so the restore leaves a backup of its own from which it can be undone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/importing/file_digest.h"
#include "engine/importing/transaction/backups/backup_source.h"
#include "engine/importing/transaction/journal.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/transaction.h"
#include "engine/scan/process_probe.h"

namespace varnwick {

enum class RestoreAction : std::uint8_t { create, replace, remove };

// "create", "replace" or "remove".
std::string_view restore_action_text(RestoreAction action);

// One file of the preview.
struct RestoreFile {
  std::string path;  // the record's relative path, as stored
  RestoreAction action = RestoreAction::replace;
  bool operator==(const RestoreFile&) const = default;
};

// One file of the plan that needs an action, with what planning found.
struct RestoreEntry {
  std::uint64_t index = 0;                     // the record's position in the backup's journal
  std::optional<std::uint64_t> current_size;   // none: the file did not exist at planning
  std::string path;
  std::optional<std::string> current_hash;     // none: the file did not exist at planning
  std::optional<std::string> original_hash;    // the record's `before`
  std::uint64_t original_size = 0;             // the record's `originalSize`, 0 when none
  bool operator==(const RestoreEntry&) const = default;
};

struct RestoreSummary {
  std::string root;                // the journal's root
  std::vector<RestoreFile> files;  // in record order, only files with an action
  ProcessStatus process_status = ProcessStatus::unknown;
};

// What planning found, everything the run rests on.
struct RestorePlanning {
  Journal journal;             // the backup's journal exactly as loaded
  std::string data_directory;  // canonical, at planning time
  std::vector<RestoreEntry> entries;
  RestoreSummary summary;
};

// The action a record needs given the file now (`now`, none when missing) and its `before`.
// Digests compare as exact texts; a file already in its `before` state needs none.
std::optional<RestoreAction> restore_action(const FileDigest& now, const std::optional<std::string>& before);

// The root must be one of the installations configured in `data_directory`'s preferences
// (require_known_installation's error), and the data directory, canonical, must not lie in
// any of them (ensure_data_outside_installations). Changes nothing.
Result<void> check_data_outside_game(const std::string& data_directory, const std::string& root);

// Plans the restore of the backup `backup_id` of `data_directory`. In order: the operation
// folder (operation_dir's error) and its journal ("IMPORT_FAILED" / "import.recoveryInvalid"
// for any defect); the journal's root one of the user's installations
// (require_known_installation's error), so nothing below a folder the user did not name is
// looked at; the data directory outside that root (ensure_data_outside_root); the root still a
// valid installation ("IMPORT_FAILED" / "errors.invalidInstallation"); the backup copies
// (verify_backup_copies, reporting through `progress`); then per record, cancel tested first,
// its target resolved, its identity key unique among all records ("IMPORT_FAILED" /
// "import.mappingCollision", also for records without an action), its file hashed and the
// action decided; the game client only reported; the data directory canonicalised
// (import_io_error); check_data_outside_game. Writes nothing.
Result<RestorePlanning> plan_restore(const std::string& data_directory, std::string_view backup_id,
                                     const CancelFlag& cancel, const TransactionProgress& progress,
                                     const SystemProbe& probe);

// Whether two journals agree in every field, the root compared as a path (component by
// component), everything else exactly.
bool same_journal(const Journal& a, const Journal& b);

// The transaction of a planned restore: one record per entry, the state found at planning as
// `before` and the backed-up state as `after` (none for a file the restore removes).
TransactionPlan restore_transaction_plan(const RestorePlanning& plan, std::string data_directory);

// The restore's source of content: entry n's backup copy in the backup's folder.
RestoreSource restore_source(const RestorePlanning& plan, std::string backup_folder, CancelFlag cancel);

// Runs a planned restore on `data_directory` (as configured, not canonical). In order:
// check_data_outside_game; a plan without entries ("IMPORT_FAILED" / "import.nothingSelected");
// the data directory, canonical (import_io_error), the one planned with ("import.changed");
// ensure_data_outside_root; no game client of the root ("import.running",
// "import.processUnknown"); the operation area safe (ensure_safe_path); its lock
// ("import.busy"), held until the end; nothing pending ("import.pendingRecovery", or the
// listing's error); the backup's journal loaded again and the same as planned
// ("import.changed"); its copies verified again; every target still as found at planning
// ("import.changed" with the path as context); then run_import_transaction of kind restore.
// Nothing is written before the transaction starts.
Result<ApplyResult> run_restore(const std::string& data_directory, const RestorePlanning& plan,
                                const CancelFlag& cancel, const TransactionProgress& progress,
                                const TransactionServices& services = {});

}  // namespace varnwick
