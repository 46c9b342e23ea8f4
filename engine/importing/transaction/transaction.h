// The import transaction: writes a set of files into one game installation so that it ends with
// every file holding its new, verified content, or every file as it was. Imports and restores
// both run through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/importing/transaction/journal.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/scan/process_probe.h"

namespace varnwick {

inline constexpr std::uint64_t kTransactionMaxBytes = 68'719'476'736;           // 64 GiB, each sum
inline constexpr std::uint64_t kDataVolumeMarginBytes = 67'108'864;            // 64 MiB
inline constexpr std::uint64_t kInstallationVolumeMarginBytes = 33'554'432;    // 32 MiB

// What the transaction writes. Record n's backup copy is "<n>.backup" and its staged content
// "<n>.stage" in the operation folder.
struct TransactionPlan {
  std::vector<Record> records;  // in the order they are staged and applied
  std::string archive_hash;     // 64 lower-case hex digits, copied into the journal
  std::string data_directory;   // its volume receives the backup and staged copies
  std::string root;             // the installation written
  JournalKind kind = JournalKind::import;
  // A restore's: the `directories` of the operation it restores. Those that hold a record go
  // into the journal too; the commit removes the ones it leaves empty, and a roll-back makes
  // them again.
  std::vector<std::string> emptied_folders;
};

// A completed transaction.
struct ApplyResult {
  std::uint64_t written = 0;      // the number of records
  std::string backup;             // the operation folder
  std::string operation_id;       // the transaction id
  bool staging_retained = false;  // removing the staged copies failed after completion

  bool operator==(const ApplyResult&) const = default;
};

// Writes the new content of record n into the open, empty staging file and nothing else.
using SourceWriter = std::function<Result<void>(std::size_t record_index, int staging_file)>;

// The current time in whole milliseconds since 1970 (UTC), rounded down; a clock before 1970:
// "IMPORT_FAILED" / "import.io".
Result<std::uint64_t> now_unix_ms();

// The free bytes of the volume that holds `path`; a failed query: import_io_error.
Result<std::uint64_t> available_space(const std::string& path);

// The file-system services the transaction consults.
struct TransactionFileSystem {
  std::function<Result<std::uint64_t>(const std::string& path)> available_space = varnwick::available_space;
  // Called before each record of the commit phase is applied; an error fails the commit.
  std::function<Result<void>(std::size_t record_index)> before_apply = [](std::size_t) -> Result<void> {
    return {};
  };
};

// The fixed services of a transaction, the real ones by default; tests replace each.
struct TransactionServices {
  TransactionFileSystem file_system;
  const SystemProbe* probe = &host_system_probe();
  std::function<Result<std::uint64_t>()> clock = now_unix_ms;
};

// The transaction id "<createdMs>-<pid>-<n>", n a process-wide counter from 0 that this takes
// and increments.
std::string next_transaction_id(std::uint64_t created_ms);

// Runs the transaction in `operations_folder` (the data directory's `import-operations`, which
// exists). The caller holds the area's lock and found nothing pending. Order: the size limits
// ("import.limit"); free space on both volumes ("import.noSpace"); the id; the operation folder;
// the journal "preparing" with its `directories` (the folders missing now and, for a restore, the
// restored operation's folders that hold a record); the staging phase (backup copies and staged
// copies, each verified; the targets still as analysed; no game client; "ready"), whose failure
// writes "rolled_back" and ends with its error; "committing" (flushed before any game file
// changes); the game check; the commit phase (each record's verified temporary written beside
// its target, all made durable at once, then each put in place; for a restore, each listed
// folder left empty removed, deepest first; one barrier over every folder that gained or lost a
// name; all verified again; "complete").
// A failed commit phase is rolled back at once: "IMPORT_ROLLED_BACK" / "import.rolledBack" with
// the failure's key as context, or, when the roll-back fails too,
// "IMPORT_FAILED" / "import.recoveryRequired" with the transaction id as context.
// Cancellation is honoured only while staging.
Result<ApplyResult> run_import_transaction(const std::string& operations_folder, TransactionPlan plan,
                                           const CancelFlag& cancel, const TransactionProgress& progress,
                                           const SourceWriter& source, const TransactionServices& services = {});

}  // namespace varnwick
