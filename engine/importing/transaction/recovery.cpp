/*
 * Undoes one pending operation: finds it by id, reads its journal while holding the operation
 * lock, then either closes it here with one journal write or hands it to recover_transaction,
 * which restores the game files.
 */
#include "engine/importing/transaction/recovery.h"

#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/transaction.h"
#include "engine/scan/installation.h"

namespace varnwick {

Result<void> recover_operation(const std::string& data_directory, std::string_view id,
                               std::span<const std::string> configured, const SystemProbe& probe,
                               const std::function<Result<std::uint64_t>()>& clock) {
  auto folder = operation_dir(data_directory, id);
  if (!folder) return std::unexpected(folder.error());
  auto area = ensure_operations_dir(data_directory);
  if (!area) return std::unexpected(area.error());
  auto lock = acquire_operation_lock(*area);
  if (!lock) return std::unexpected(lock.error());
  auto journal = load_journal(*folder);
  if (!journal) return std::unexpected(journal.error());
  if (auto known = require_known_installation(journal->root, configured); !known) {
    return std::unexpected(known.error());
  }
  if (auto apart = ensure_data_outside_root(data_directory, journal->root); !apart) return apart;
  if (!journal->is_pending()) return fail("IMPORT_FAILED", "import.recoveryInvalid");
  auto now = clock ? clock() : now_unix_ms();
  if (!now) return std::unexpected(now.error());
  // Set in memory only: it reaches the disk with the final status, so a recovery that fails before
  // then leaves the stored journal unchanged.
  journal->recovered_ms = *now;
  if (journal->status == journal_status::preparing) {
    journal->status = std::string(journal_status::rolled_back);
    // Written before the copies go: a stop between the two leaves a finished journal with spare
    // files, not a pending one that has lost its copies.
    if (auto written = write_journal(*folder, *journal); !written) return written;
    (void)remove_staged_files(*folder, journal->records.size());
    return {};
  }
  return recover_transaction(*folder, *journal, probe);
}

}  // namespace varnwick
