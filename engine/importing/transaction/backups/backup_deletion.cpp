#include "engine/importing/transaction/backups/backup_deletion.h"

#include <cerrno>

#include "engine/core/file_io.h"
#include "engine/core/safe_folder.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

// Removes the copy `name` of the held operation folder; a missing one is already gone. The
// entry is looked at and removed by name relative to the handle, so what is removed is what
// was checked, in the folder that was checked, and a link is never followed.
Result<void> remove_copy(const platform::DirHandle& folder, const std::string& name) {
  auto info = platform::stat_at(folder, name);
  if (!info) {
    if (info.error().number == ENOENT) return {};
    return fail("IMPORT_FAILED", "import.unsafePath");
  }
  if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
    return fail("IMPORT_FAILED", "import.unsafePath");
  }
  if (auto gone = platform::unlink_at(folder, name); !gone) return std::unexpected(import_io_error(gone.error()));
  return {};
}

}  // namespace

Result<void> delete_backup_copies(const std::string& data_directory, std::string_view id) {
  auto folder = operation_dir(data_directory, id);
  if (!folder) return std::unexpected(folder.error());
  auto lock = acquire_operation_lock(join_path(data_directory, kOperationsFolderName));
  if (!lock) return std::unexpected(lock.error());
  auto journal = load_journal(*folder);
  if (!journal) return std::unexpected(journal.error());
  if (journal->is_pending()) return fail("IMPORT_FAILED", "import.pendingRecovery");

  journal->backup_deleted = true;
  if (auto written = write_journal(*folder, *journal); !written) return written;

  auto held = hold_safe_directory(*folder);
  if (!held) return std::unexpected(held.error());
  for (std::size_t n = 0; n < journal->records.size(); ++n) {
    if (!journal->records[n].before) continue;
    if (auto removed = remove_copy(*held, backup_copy_name(n)); !removed) return removed;
  }
  if (auto removed = remove_staged_files(*folder, journal->records.size()); !removed) return removed;
  // The removals must be on disk before the journal says there is nothing left to remove:
  // a power cut must never bring a copy back under a journal that calls the backup deleted.
  const platform::DurableEntry names[] = {platform::DurableEntry::open(held->get())};
  if (auto flushed = platform::make_durable(names); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }

  journal->backup_purged = true;
  return write_journal(*folder, *journal);
}

}  // namespace varnwick
