// Undoing a transaction from its journal and backup copies: at once when its commit phase
// fails, or later, after a crash, a power cut or a failed roll-back left it pending.
#pragma once

#include <cstddef>
#include <string>

#include "engine/core/app_error.h"
#include "engine/core/installation_root.h"
#include "engine/importing/transaction/journal.h"
#include "engine/scan/process_probe.h"

namespace varnwick {

// Asks the probe at once (no throttle) whether a game client runs from `root`: running is
// "IMPORT_FAILED" / "import.running", undeterminable "IMPORT_FAILED" / "import.processUnknown".
Result<void> check_game_not_running_now(const SystemProbe& probe, const std::string& root);

// Puts the installation of `journal` back into the state its records call `before`, then marks
// the journal "rolled_back" (written into `operation_folder`) and removes the staged copies.
// The caller holds the operation lock. Whatever the status on entry; no progress, no cancel.
// Steps: the game check without throttle ("import.running" / "import.processUnknown"); the
// root opened and held (open_installation_root's errors; the transaction passes the root it
// holds as `held_root`); a forward pass that writes nothing: every backup copy holds
// its `before` ("import.backupInvalid"), no two records name one file ("import.recoveryInvalid"),
// every target holds `before` or `after` (else "import.recoveryConflict", context the record's
// path); a backward pass from the last record restoring each target that holds `after` (a
// target that changed since the forward pass: "import.recoveryConflict" without context), in two
// halves with a barrier between them: the backup copies written beside their targets and made
// durable, then each put in place (or a created file deleted) after its checks; the
// ".varnimport-" temporaries a crash left in the folders of the records removed; the folders
// the transaction created removed, longest first, keeping any that are not empty; one barrier
// over every folder changed before "rolled_back" is written. The first failure ends it and leaves the
// journal on disk as it was, so it can be run again: a second run after a success, or a run
// after a crash inside it, comes to the same state.
Result<void> recover_transaction(const std::string& operation_folder, Journal& journal,
                                 const SystemProbe& probe = host_system_probe(),
                                 const InstallationRoot* held_root = nullptr);

// Deletes the staged copies "<n>.stage" of the indices `count` - 1 down to 0 that exist in
// `operation_folder` (which passes ensure_safe_path), then makes the folder durable. A folder, link or
// anything but a file in the place of one: "IMPORT_FAILED" / "import.unsafePath"; a failed
// metadata read, deletion or flush: import_io_error.
Result<void> remove_staged_files(const std::string& operation_folder, std::size_t count);

class ReplacementBatch;

// Removes the temporaries of interrupted replacements (".varnimport-" and 6 letters or digits,
// regular files only) from the folders that hold the targets of `journal`'s records, and
// nothing else; notes each folder it changed in `batch`, whose last barrier makes it durable.
// Errors: resolve_target's, import_io_error.
Result<void> remove_replacement_leftovers(const InstallationRoot& root, const Journal& journal,
                                          ReplacementBatch& batch);

}  // namespace varnwick
