// The operation area `import-operations` of the data directory: one folder per import or
// restore transaction, named by its operation id, holding its journal, the backup copy
// "<n>.backup" of every record n that replaces or deletes a file and the staged content
// "<n>.stage" of every record that writes one; and `operation.lock`, which lets one writer at
// a time work in the area. Backups hold account and character data, so the area's folders are
// private to the user (0700) and its files too (0600).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/app_error.h"
#include "engine/core/progress.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

inline constexpr std::size_t kMaxOperationIdChars = 80;

// Where a transaction reports how far it got: a stage (a message key), the records done, the
// records in all, and whether the step can be cancelled.
using TransactionProgress =
    std::function<void(std::string_view stage, std::uint64_t completed, std::uint64_t total, bool cancellable)>;

// "<n>.backup" and "<n>.stage": the original and the new content of record n.
std::string backup_copy_name(std::size_t record_index);
std::string staged_copy_name(std::size_t record_index);

// The area of `data_directory`, created (0700, the parent not created) when missing; the
// data directory is flushed after it is made. The data directory and then the area must pass
// ensure_safe_path (its error unchanged: a file or link named like the area fails there); a
// creation that fails otherwise than because it exists: import_io_error.
Result<std::string> ensure_operations_dir(const std::string& data_directory);

// The operation folder of `id` in the area of `data_directory`; nothing is created or tested
// for existence. An id of 1 to 80 characters, each a digit or "-" (else
// "IMPORT_FAILED" / "import.recoveryInvalid"); the area must pass ensure_safe_path.
Result<std::string> operation_dir(const std::string& data_directory, std::string_view id);

// Creates the operation folder `id` in the area as a new folder (0700): it must not exist and
// the area must. The area is flushed, so the folder outlives a power cut together with the
// journal written into it. A failure: import_io_error.
Result<std::string> create_operation_folder(const std::string& operations_folder, std::string_view id);

// Creates `name` in an operation folder as a new file (0600) open for writing; never over an
// existing entry. A failure: import_io_error.
Result<platform::UniqueFd> create_operation_file(const std::string& operation_folder, std::string_view name);
// The same in the held operation folder.
Result<platform::UniqueFd> create_operation_file(const platform::DirHandle& operation_folder, std::string_view name);

// Refuses a data directory and a destination installation of which one contains the other,
// comparing the canonical forms of both (links resolved) by whole path components:
// "IMPORT_FAILED" / "import.dataInsideGame". The data directory must pass ensure_safe_path;
// its canonicalisation failing: import_io_error. A root that cannot be canonicalised is
// compared as given.
Result<void> ensure_data_outside_root(const std::string& data_directory, const std::string& root);

// Refuses a data directory that is one of the configured installations `configured` or lies
// inside one: the canonical data directory is compared by whole components with each entry's
// canonical form, skipping entries that cannot be canonicalised: "IMPORT_DATA" /
// "import.dataInsideGame". A data directory that cannot be canonicalised:
// "STORAGE_UNAVAILABLE" / "errors.storage". Reads only.
Result<void> ensure_data_outside_installations(const std::string& data_directory,
                                               std::span<const std::string> configured);

// The exclusive hold on an operation area, for as long as this object lives. The lock belongs
// to the open file (flock, never a per-process record lock), so a second attempt fails even
// from the same process, and the kernel drops it when the holder ends, also in a crash. The
// descriptor is close-on-exec, so a started process never inherits it.
class OperationLock {
 public:
  OperationLock(OperationLock&&) noexcept = default;
  OperationLock& operator=(OperationLock&&) noexcept = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

 private:
  friend Result<OperationLock> acquire_operation_lock(const std::string& operations_folder);
  explicit OperationLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Takes the lock of the area `operations_folder` without waiting, creating the empty file
// `operation.lock` (0600) when missing; the file is never written, truncated or deleted.
// `operation.lock` a link, folder or anything but a regular file: "IMPORT_FAILED" /
// "import.unsafePath"; the file cannot be opened: import_io_error; the lock is held by another
// holder or cannot be had: "IMPORT_FAILED" / "import.busy".
Result<OperationLock> acquire_operation_lock(const std::string& operations_folder);

// Checks every backup copy of a completed operation against its journal, on up to four threads
// from 64 records, answering as in record order, and reports "copies.verifying" with the number
// of records done after every record (one report at a time). A journal whose backups were deleted, that
// is not "complete" or that has no records: "IMPORT_FAILED" / "import.backupInvalid" without
// context. A copy missing, unreadable, or of another digest or size: the same with the
// record's path as context. Cancelled: "CANCELLED" / "export.cancelled". Reads only.
Result<void> verify_backup_copies(const std::string& operation_folder, const Journal& journal, const CancelFlag& cancel,
                                  const TransactionProgress& progress);

}  // namespace varnwick
