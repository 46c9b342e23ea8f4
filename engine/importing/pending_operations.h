// The interrupted transactions of a data directory's operation area: every operation folder
// whose journal is neither "complete" nor "rolled_back". They block a new import, a restore and
// a move of the data directory until they are recovered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/importing/transaction/journal.h"

namespace varnwick {

inline constexpr std::string_view kOperationsFolderName = "import-operations";
inline constexpr std::string_view kOperationLockName = "operation.lock";
inline constexpr std::size_t kOperationsMaxEntries = 100'000;

struct PendingOperation {
  std::string id;
  std::string root;
  std::string status;
  std::vector<std::string> files;  // every record's path, in record order
  std::uint64_t created_ms = 0;
  std::uint64_t file_count = 0;

  bool operator==(const PendingOperation&) const = default;
};

// Whether the operation folder `folder` never started: no `journal.json`, and nothing in it but
// journal temporaries (".tmp" and 6 letters or digits). A transaction stopped between making
// its folder and its first journal write leaves one; nothing was copied before that journal,
// so there is nothing to recover, list or count as damage. Reads only; any doubt answers false.
bool operation_never_started(const std::string& folder);

// The names in the operation area `operations_folder`, in the order the folder yields them, at
// most 100000: a listing failure: import_io_error; one entry more: "IMPORT_FAILED" /
// "import.limit", without reading the listing further. Reads only.
Result<std::vector<std::string>> list_operation_entries(const std::string& operations_folder);

// The operation area of `data_directory` when it has one. None when there is no
// `import-operations` folder there (or the data directory is no folder); an area that is a
// link, not a folder, or under a link gives ensure_safe_path's error, and any other failure to
// look the folder up is import_io_error. Reads only.
Result<std::optional<std::string>> existing_operations_dir(const std::string& data_directory);

// What a listing of the area keeps of one journal that loaded: its members without the
// records, their number, how many hold a backup copy, and, while the operation is pending, every
// record's path in record order.
struct OperationFacts {
  std::string id;
  std::string root;
  std::string status;
  std::uint64_t created_ms = 0;
  JournalKind kind = JournalKind::import;
  std::uint64_t record_count = 0;
  std::uint64_t original_count = 0;  // records with `before`
  bool backup_deleted = false;
  bool backup_purged = false;
  std::optional<std::uint64_t> recovered_ms;
  std::vector<std::string> files;  // pending only

  bool is_pending() const {
    return status != journal_status::complete && status != journal_status::rolled_back;
  }
};

// The facts of a journal in memory.
OperationFacts operation_facts(const Journal& journal);

// The facts of the journal of `operation_folder`, with load_journal's checks and errors. A
// journal this run has loaded before and that did not change since (the same device, inode,
// size, modification and change times, seen before and after it was read) is answered from
// memory without being read or checked again. Reads only.
Result<std::shared_ptr<const OperationFacts>> load_operation_facts(const std::string& operation_folder);

// Whether the caller of a listing holds the area's operation lock.
enum class AreaLock { held, not_held };

// Lists the operation area `operations_folder` in the order the folder yields its entries,
// then tidies it. A finished operation ("complete" or "rolled_back") loses every staged copy
// ("<n>.stage") and every journal temporary left in its folder, whatever their number; its
// backup copies and journal stay. An operation folder that never started
// (operation_never_started) is removed with the temporaries in it. Both happen only under the
// operation lock: with AreaLock::not_held the listing takes it, without waiting, only when it
// found something to remove, and leaves it all for a later listing when it cannot have it. Each
// finished operation's folder is listed once; those found clean are remembered for the rest of
// the run (until their journal changes). Failures of the tidying are ignored: a later listing
// tries again. Fails as a whole, so a damaged area can never pass for
// one with nothing pending: a listing failure: import_io_error; more than 100000 entries:
// "IMPORT_FAILED" / "import.limit", before any journal is read and without reading the listing
// further; `operation.lock` a link or folder: "IMPORT_FAILED" / "import.unsafePath"; any other
// entry whose journal does not load (a stray file included): load_journal's error, that of the
// first such entry in listing order.
Result<std::vector<PendingOperation>> list_pending_operations(const std::string& operations_folder,
                                                              AreaLock lock = AreaLock::not_held);

// One entry of the area as listed by list_operation_facts: its folder and its journal's facts,
// or why they could not be had.
struct ListedOperation {
  std::string folder;
  Result<std::shared_ptr<const OperationFacts>> facts;
};

// Every operation of the area, in listing order, with the facts of its journal (journals that
// changed or are new loaded on a few threads), skipping `operation.lock` and the folders that
// never started; then the area tidied as list_pending_operations tidies it. The area's listing
// failing: list_operation_entries' error.
Result<std::vector<ListedOperation>> list_operation_facts(const std::string& operations_folder,
                                                          AreaLock lock = AreaLock::not_held);

// The pending operations of `data_directory`. Empty only when there is no `import-operations`
// folder there; an area that is a link, not a folder, or under a link gives ensure_safe_path's
// error, and any other failure to look the folder up is import_io_error. Reads only.
Result<std::vector<PendingOperation>> pending_operations(const std::string& data_directory);

}  // namespace varnwick
