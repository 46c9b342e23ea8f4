/*
 * Prepares the place where a transaction keeps its files and checks what was kept there. Functions
 * that create something first hold the parent directory through hold_safe_directory and make the
 * entry relative to that handle; new folders are then made durable by flushing the parent. The two
 * ensure_data_outside functions compare locations and create nothing. verify_backup_copies reads a
 * finished operation's copies on several workers, which share one progress counter under a mutex.
 * Failures travel back as error values, with OS errors turned into import_io_error.
 */
#include "engine/importing/transaction/operation_area.h"

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/index_workers.h"
#include "engine/core/path_guards.h"
#include "engine/core/safe_folder.h"
#include "engine/importing/file_digest.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"
#include "engine/scan/installation.h"

namespace varnwick {

namespace {

constexpr std::uint32_t kPrivateFolderMode = 0700;
constexpr std::uint32_t kPrivateFileMode = 0600;

// An id becomes one path component in operation_dir, so the alphabet leaves out "/" and ".":
// "../1-2-3" fails at its first character. The check covers characters and length, not form, so a
// lone "-" passes.
bool is_operation_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxOperationIdChars) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Whether `inner` is `outer` or lies below it, by whole components.
bool contains_path(std::string_view outer, std::string_view inner) {
  // Comparing components instead of text keeps "/games/wow2" out of "/games/wow": the last parts
  // "wow2" and "wow" differ, although one string begins with the other. Equal paths contain each
  // other, and an outer path without components contains every inner one.
  const auto outer_parts = path_components(outer);
  const auto inner_parts = path_components(inner);
  if (outer_parts.size() > inner_parts.size()) return false;
  for (std::size_t i = 0; i < outer_parts.size(); ++i) {
    if (outer_parts[i] != inner_parts[i]) return false;
  }
  return true;
}

}  // namespace

// The index is the record's zero-based position in journal.records, so reordering the records of a
// stored journal would pair copies with the wrong files.
std::string backup_copy_name(std::size_t record_index) { return std::to_string(record_index) + ".backup"; }

std::string staged_copy_name(std::size_t record_index) { return std::to_string(record_index) + ".stage"; }

Result<std::string> ensure_operations_dir(const std::string& data_directory) {
  auto data = hold_safe_directory(data_directory);
  if (!data) return std::unexpected(data.error());
  // This look decides only whether to try creating the folder. An entry of the wrong kind also
  // counts as present here and is left to ensure_safe_path at the end.
  if (!platform::stat_at(*data, kOperationsFolderName)) {
    auto made = platform::make_directory_at(*data, kOperationsFolderName, kPrivateFolderMode);
    if (made) {
      // The new name is stored in the data directory, so that directory is what must be flushed.
      // When the folder was already there, no flush is made.
      const platform::DurableEntry names[] = {platform::DurableEntry::open(data->get())};
      if (auto flushed = platform::make_durable(names); !flushed) {
        return std::unexpected(import_io_error(flushed.error()));
      }
    } else if (made.error().number != EEXIST) {
      // EEXIST is passed over because another process may have made the entry between the look and
      // the attempt; the check below then judges what it made.
      return std::unexpected(import_io_error(made.error()));
    }
  }
  std::string area = join_path(data_directory, kOperationsFolderName);
  if (auto safe = ensure_safe_path(area); !safe) return std::unexpected(safe.error());
  return area;
}

Result<std::string> operation_dir(const std::string& data_directory, std::string_view id) {
  // The id is tested before it is joined to any path, so a malformed one touches nothing on disk.
  if (!is_operation_id(id)) return fail("IMPORT_FAILED", "import.recoveryInvalid");
  std::string area = join_path(data_directory, kOperationsFolderName);
  if (auto safe = ensure_safe_path(area); !safe) return std::unexpected(safe.error());
  return join_path(area, id);
}

Result<std::string> create_operation_folder(const std::string& operations_folder, std::string_view id) {
  auto area = hold_safe_directory(operations_folder);
  if (!area) return std::unexpected(area.error());
  // Unlike in ensure_operations_dir, EEXIST is a failure here: accepting an existing folder would
  // mix the files of two operations.
  if (auto made = platform::make_directory_at(*area, id, kPrivateFolderMode); !made) {
    return std::unexpected(import_io_error(made.error()));
  }
  const platform::DurableEntry names[] = {platform::DurableEntry::open(area->get())};
  if (auto flushed = platform::make_durable(names); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  return join_path(operations_folder, id);
}

Result<platform::UniqueFd> create_operation_file(const std::string& operation_folder, std::string_view name) {
  // The folder handle lasts for this call alone. A caller that already holds the folder can use
  // the overload below and skip opening it again for every file.
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  return create_operation_file(*folder, name);
}

Result<platform::UniqueFd> create_operation_file(const platform::DirHandle& operation_folder, std::string_view name) {
  auto file = platform::create_new_at(operation_folder, name, kPrivateFileMode);
  if (!file) return std::unexpected(import_io_error(file.error()));
  return std::move(*file);
}

Result<void> ensure_data_outside_root(const std::string& data_directory, const std::string& root) {
  // This must come before realpath, which resolves links and would hide that the given path went
  // through one.
  if (auto safe = ensure_safe_path(data_directory); !safe) return std::unexpected(safe.error());
  auto data = platform::realpath(data_directory);
  if (!data) return std::unexpected(import_io_error(data.error()));
  // A second spelling of the root (a link on the way, "..") must not pass for another place.
  const std::string canonical_root = canonical_path_key(root);
  // Both directions are needed. With data in "/games" and the root at "/games/wow/_retail_", the
  // first test is false and the second is true.
  if (contains_path(canonical_root, *data) || contains_path(*data, canonical_root)) {
    return fail("IMPORT_FAILED", "import.dataInsideGame");
  }
  return {};
}

Result<void> ensure_data_outside_installations(const std::string& data_directory,
                                               std::span<const std::string> configured) {
  const std::optional<bool> inside = lies_in_configured_installation(data_directory, configured);
  // An empty optional means the question could not be answered. It is refused instead of being
  // taken as "outside", and it has to be handled before the dereference below.
  if (!inside) return fail("STORAGE_UNAVAILABLE", "errors.storage");
  if (*inside) return fail("IMPORT_DATA", "import.dataInsideGame");
  return {};
}

Result<OperationLock> acquire_operation_lock(const std::string& operations_folder) {
  auto area = hold_safe_directory(operations_folder);
  if (!area) return std::unexpected(area.error());
  // A missing lock file passes this test and is created by the open below; an entry of another
  // kind is refused before anything opens it.
  if (auto info = platform::stat_at(*area, kOperationLockName);
      info && info->kind != platform::FileKind::regular) {
    return fail("IMPORT_FAILED", "import.unsafePath");
  }
  auto file = platform::open_lock_file_at(*area, kOperationLockName, kPrivateFileMode);
  if (!file) {
    int err = file.error().number;
    // The entry can change between the look and the open, so the open's own findings about its
    // kind lead to the same error as the test above.
    if (err == platform::kNotRegular || err == platform::kLinkOnTheWay || err == ELOOP) {
      return fail("IMPORT_FAILED", "import.unsafePath");
    }
    return std::unexpected(import_io_error(file.error()));
  }
  // Every failure to lock is reported as busy, not just a lock held elsewhere. The descriptor is
  // closed on that return.
  if (!platform::lock_exclusive(file->get())) return fail("IMPORT_FAILED", "import.busy");
  return OperationLock(std::move(*file));
}

Result<void> verify_backup_copies(const std::string& operation_folder, const Journal& journal, const CancelFlag& cancel,
                                  const TransactionProgress& progress) {
  // Without the test for empty records, a journal that lists nothing would pass as verified, since
  // the loop would have no copy to reject.
  if (journal.backup_deleted || journal.status != journal_status::complete || journal.records.empty()) {
    return fail("IMPORT_FAILED", "import.backupInvalid");
  }
  const std::size_t count = journal.records.size();
  std::mutex report_mutex;
  std::uint64_t finished = 0;  // records done, reported one at a time
  // A few large copies are shared among threads too, the largest first.
  IndexWorkers how;
  std::vector<std::uint64_t> sizes(count, 0);
  for (std::size_t n = 0; n < count; ++n) {
    if (journal.records[n].before) sizes[n] = journal.records[n].original_size.value_or(0);
    // The sum stops at UINT64_MAX instead of wrapping: with 5 left below the limit, a size of 10
    // is greater than 5 and the total becomes the limit. A wrapped sum would make a huge job look
    // small.
    how.bytes = sizes[n] > UINT64_MAX - how.bytes ? UINT64_MAX : how.bytes + sizes[n];
  }
  const std::vector<std::size_t> order = largest_first(sizes);
  // how keeps a pointer to this local vector, so the vector has to live until for_each_index
  // returns.
  how.order = &order;
  // The first failure in record order is the answer, as when the copies are read one by one.
  return for_each_index(count, [&](std::size_t n) -> Result<void> {
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    const Record& record = journal.records[n];
    if (record.before) {
      // n is the position in the journal even when the largest copies go first, so the name still
      // matches the record. The cancel flag goes along so that hashing can stop within a copy.
      auto found = hash_file(join_path(operation_folder, backup_copy_name(n)), &cancel);
      // Cancellation has to be picked out first, or the next test would report a sound copy as
      // damaged.
      if (!found && found.error().code() == "CANCELLED") return std::unexpected(found.error());
      if (!found || !same_hash_and_size(*found, *record.before, record.original_size.value_or(0))) {
        return std::unexpected(AppError("IMPORT_FAILED", "import.backupInvalid").with_context(record.path));
      }
    }
    if (progress) {
      // The lock covers both the increment and the callback. With the increment alone protected,
      // one worker could deliver 2 before another delivers 1. The callback therefore holds up
      // other workers that want to report.
      std::lock_guard lock(report_mutex);
      progress("copies.verifying", ++finished, count, true);
    }
    return {};
  }, how);
}

}  // namespace varnwick
