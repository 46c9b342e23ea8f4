/*
 * Finds the backup copy behind one restore record and leaves both the copying and the checking to
 * copy_verified.
 */
#include "engine/importing/transaction/backups/backup_source.h"

#include "engine/core/file_io.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/verified_copy.h"

namespace varnwick {

Result<void> write_backup_copy(const RestoreSource& source, std::size_t record_index, int staging) {
  if (record_index >= source.entries.size()) return fail("IMPORT_FAILED", "import.changed");
  const RestoreSourceEntry& entry = source.entries[record_index];
  if (!entry.before) return fail("IMPORT_FAILED", "import.changed");
  // The copy is named after the record in the backed-up journal, not the restore's own: restore
  // record 0 may come from journal record 2.
  const std::string copy = join_path(source.operation_folder, backup_copy_name(entry.record_index));
  return copy_verified(copy, staging, *entry.before, entry.original_size, source.cancel);
}

}  // namespace varnwick
