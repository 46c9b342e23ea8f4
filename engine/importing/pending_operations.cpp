#include "engine/importing/pending_operations.h"

#include <cerrno>

#include "engine/core/file_io.h"
#include "engine/core/path_guards.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// Entries looked at before a folder stops passing for one that never started.
constexpr std::size_t kAbandonedFolderMaxEntries = 16;

bool is_journal_temporary_name(std::string_view name) {
  if (name.size() != kJournalTemporaryPrefix.size() + kJournalTemporaryRandomChars ||
      !name.starts_with(kJournalTemporaryPrefix)) {
    return false;
  }
  for (char c : name.substr(kJournalTemporaryPrefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool operation_never_started(const std::string& folder) {
  auto held = platform::pin_directory(folder);
  if (!held) return false;
  auto journal = platform::stat_at(*held, kJournalFileName);
  if (journal || journal.error().number != ENOENT) return false;
  auto listing = platform::list_bounded(*held, kAbandonedFolderMaxEntries);
  if (!listing || listing->more || listing->error) return false;
  for (const platform::DirEntry& entry : listing->entries) {
    if (!is_journal_temporary_name(entry.name)) return false;
  }
  return true;
}

Result<std::vector<std::string>> list_operation_entries(const std::string& operations_folder) {
  // The area is never read past its limit: a folder of millions of entries is refused after
  // one entry more.
  auto listing = platform::list_bounded(operations_folder, kOperationsMaxEntries);
  if (!listing) return std::unexpected(import_io_error(listing.error()));
  if (listing->error) return std::unexpected(import_io_error(*listing->error));
  if (listing->more) return fail("IMPORT_FAILED", "import.limit");
  std::vector<std::string> names;
  names.reserve(listing->entries.size());
  for (platform::DirEntry& entry : listing->entries) names.push_back(std::move(entry.name));
  return names;
}

Result<std::optional<std::string>> existing_operations_dir(const std::string& data_directory) {
  std::string area = join_path(data_directory, kOperationsFolderName);
  auto info = platform::lstat(area);
  if (!info) {
    // Only an area that is not there holds nothing: a folder that cannot be looked up may still
    // hold a transaction waiting for recovery. ENOTDIR: the data directory is not a folder, so
    // it holds no area either.
    int err = info.error().number;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(import_io_error(info.error()));
  }
  if (auto safe = ensure_safe_path(area); !safe) return std::unexpected(safe.error());
  return std::optional<std::string>(std::move(area));
}

Result<std::vector<PendingOperation>> list_pending_operations(const std::string& operations_folder,
                                                              const FinishedOperation& on_finished) {
  auto names = list_operation_entries(operations_folder);
  if (!names) return std::unexpected(names.error());
  std::vector<PendingOperation> pending;
  for (const std::string& name : *names) {
    const std::string path = join_path(operations_folder, name);
    if (name == kOperationLockName) {
      auto info = platform::lstat(path);
      if (!info) return std::unexpected(import_io_error(info.error()));
      if (info->kind == platform::FileKind::symlink || info->kind == platform::FileKind::directory) {
        return fail("IMPORT_FAILED", "import.unsafePath");
      }
      continue;
    }
    if (operation_never_started(path)) continue;
    auto journal = load_journal(path);
    if (!journal) return std::unexpected(journal.error());
    if (!journal->is_pending()) {
      if (on_finished) on_finished(path, *journal);
      continue;
    }
    PendingOperation operation;
    operation.id = std::move(journal->id);
    operation.root = std::move(journal->root);
    operation.status = std::move(journal->status);
    operation.created_ms = journal->created_ms;
    operation.file_count = journal->records.size();
    operation.files.reserve(journal->records.size());
    for (Record& record : journal->records) operation.files.push_back(std::move(record.path));
    pending.push_back(std::move(operation));
  }
  return pending;
}

Result<std::vector<PendingOperation>> pending_operations(const std::string& data_directory) {
  auto area = existing_operations_dir(data_directory);
  if (!area) return std::unexpected(area.error());
  if (!*area) return std::vector<PendingOperation>{};
  return list_pending_operations(**area);
}

}  // namespace varnwick
