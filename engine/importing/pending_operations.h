// The interrupted transactions of a data directory's operation area: every operation folder
// whose journal is neither "complete" nor "rolled_back". They block a new import, a restore and
// a move of the data directory until they are recovered.
#pragma once

#include <cstdint>
#include <functional>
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

// Lists the operation area `operations_folder` in the order the folder yields its entries.
// Reads only. Fails as a whole, so a damaged area can never pass for one with nothing pending:
// a listing failure: import_io_error; more than 100000 entries: "IMPORT_FAILED" /
// "import.limit", before any journal is read and without reading the listing further; `operation.lock` a link or folder: "IMPORT_FAILED" / "import.unsafePath"; any
// other entry whose journal does not load (a stray file included): load_journal's error.
// `on_finished`, when given, is called for each operation whose journal is final ("complete" or
// "rolled_back"), with its folder and journal.
using FinishedOperation = std::function<void(const std::string& folder, const Journal& journal)>;
Result<std::vector<PendingOperation>> list_pending_operations(const std::string& operations_folder,
                                                              const FinishedOperation& on_finished = {});

// The pending operations of `data_directory`. Empty only when there is no `import-operations`
// folder there; an area that is a link, not a folder, or under a link gives ensure_safe_path's
// error, and any other failure to look the folder up is import_io_error. Reads only.
Result<std::vector<PendingOperation>> pending_operations(const std::string& data_directory);

}  // namespace varnwick
