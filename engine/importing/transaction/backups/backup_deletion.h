// Removing the backup copies of one finished transaction for good. The journal records the
// deletion in two steps, so a deletion stopped halfway (a failure, a crash, a power cut) stays
// visible as pending and a second run finishes it.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/app_error.h"

namespace varnwick {

// Deletes the backup copies and any leftover staged copies of the operation `id` of
// `data_directory`, keeping its folder and journal. In order: operation_dir's errors; the
// operation lock taken at once and held to the end ("import.busy", "import.unsafePath"); the
// journal loaded under it (load_journal's errors); a transaction still pending:
// "IMPORT_FAILED" / "import.pendingRecovery"; `backupDeleted` written (write_journal's
// errors); every copy of a record with an original removed through the held operation folder,
// a missing one skipped, a folder or link in its place "IMPORT_FAILED" / "import.unsafePath"
// (as is an unreadable entry), a failed removal import_io_error; the staged copies removed
// (remove_staged_files' errors); the folder flushed (import_io_error), so no copy can come back
// once the journal says so; then `backupPurged` written. Run again after any stop it comes to
// the same end; run on a deleted backup it removes nothing and rewrites the journal.
Result<void> delete_backup_copies(const std::string& data_directory, std::string_view id);

}  // namespace varnwick
