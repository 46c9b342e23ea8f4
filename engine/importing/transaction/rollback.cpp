#include "engine/importing/transaction/rollback.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/path_guards.h"
#include "engine/core/safe_folder.h"
#include "engine/importing/file_digest.h"
#include "engine/importing/target_path.h"
#include "engine/importing/transaction/game_folders.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/operation_area.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

bool is_replacement_temporary(std::string_view name) {
  if (name.size() != kReplacementPrefix.size() + kTemporaryRandomChars || !name.starts_with(kReplacementPrefix)) {
    return false;
  }
  return name.substr(kReplacementPrefix.size()).find_first_not_of(kMixedAlphanumeric) == std::string_view::npos;
}

// Checks everything the backward pass relies on, writing nothing.
Result<void> forward_pass(const std::string& operation_folder, const Journal& journal) {
  const CancelFlag never_cancelled;
  std::set<std::string> keys;
  for (std::size_t n = 0; n < journal.records.size(); ++n) {
    const Record& record = journal.records[n];
    if (record.before) {
      auto copy = hash_file(join_path(operation_folder, backup_copy_name(n)), &never_cancelled);
      if (!copy) return std::unexpected(copy.error());
      if (!same_hash_and_size(*copy, *record.before, record.original_size.value_or(0))) {
        return fail("IMPORT_FAILED", "import.backupInvalid");
      }
    }
    auto target = resolve_target(journal.root, record.path);
    if (!target) return std::unexpected(target.error());
    auto key = path_identity_key(target->path);
    if (!key) return std::unexpected(key.error());
    if (!keys.insert(std::move(*key)).second) return fail("IMPORT_FAILED", "import.recoveryInvalid");
    auto found = hash_file(target->path, &never_cancelled);
    if (!found) return std::unexpected(found.error());
    const bool known = found->exists() ? (found->digest == record.before || found->digest == record.after)
                                       : (!record.before || !record.after);
    if (!known) return std::unexpected(AppError("IMPORT_FAILED", "import.recoveryConflict").with_context(record.path));
  }
  return {};
}

Result<void> restore_record(const std::string& operation_folder, const Journal& journal, std::size_t n,
                            GameCheckThrottle& throttle) {
  const Record& record = journal.records[n];
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto target = resolve_target(journal.root, record.path);
  if (!target) return std::unexpected(target.error());
  auto restored = file_matches_hash(target->path, record.before);
  if (!restored) return std::unexpected(restored.error());
  if (*restored) return {};
  auto applied = file_matches_hash(target->path, record.after);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return fail("IMPORT_FAILED", "import.recoveryConflict");
  if (!record.before) {
    auto held = hold_target(journal.root, record.path);
    if (!held) return std::unexpected(held.error());
    if (!held->folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));
    return delete_and_flush(held->folder, held->name);
  }
  return install_verified_copy(join_path(operation_folder, backup_copy_name(n)), journal.root, record.path,
                               *record.before, record.original_size.value_or(0), record.after, throttle);
}

Result<void> remove_created_folders(const Journal& journal) {
  std::vector<std::string> folders = journal.directories;
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& relative : folders) {
    auto folder = find_game_folder(journal.root, relative);
    if (!folder) return std::unexpected(folder.error());
    if (!folder->exists) continue;
    if (auto safe = ensure_safe_path(folder->path); !safe) return safe;
    if (auto removed = remove_game_folder_if_empty(*folder); !removed) return removed;
  }
  return {};
}

}  // namespace

Result<void> check_game_not_running_now(const SystemProbe& probe, const std::string& root) {
  switch (probe.detect_installation_process(root)) {
    case ProcessStatus::running:
      return fail("IMPORT_FAILED", "import.running");
    case ProcessStatus::unknown:
      return fail("IMPORT_FAILED", "import.processUnknown");
    case ProcessStatus::not_running:
      break;
  }
  return {};
}

Result<void> remove_staged_files(const std::string& operation_folder, std::size_t count) {
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  bool removed = false;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = staged_copy_name(n);
    auto info = platform::stat_at(*folder, name);
    if (!info) {
      if (info.error().number == ENOENT) continue;
      return std::unexpected(import_io_error(info.error()));
    }
    if (info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
    if (auto gone = platform::unlink_at(*folder, name); !gone) return std::unexpected(import_io_error(gone.error()));
    removed = true;
  }
  if (removed) {
    if (auto flushed = platform::flush_directory(*folder); !flushed) {
      return std::unexpected(import_io_error(flushed.error()));
    }
  }
  return {};
}

Result<void> remove_replacement_leftovers(const Journal& journal) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const Record& record : journal.records) {
    auto held = hold_target(journal.root, record.path);
    if (!held) return std::unexpected(held.error());
    if (!held->folder.valid()) continue;
    if (!seen.insert({held->folder_info.device, held->folder_info.inode}).second) continue;
    auto reader = platform::DirReader::open(held->folder);
    if (!reader) return std::unexpected(import_io_error(reader.error()));
    std::vector<std::string> leftovers;
    for (;;) {
      auto entry = reader->next();
      if (!entry) return std::unexpected(import_io_error(entry.error()));
      if (!*entry) break;
      if (is_replacement_temporary((*entry)->name)) leftovers.push_back(std::move((*entry)->name));
    }
    bool removed = false;
    for (const std::string& name : leftovers) {
      auto info = platform::stat_at(held->folder, name);
      if (!info || info->kind != platform::FileKind::regular) continue;
      if (auto gone = platform::unlink_at(held->folder, name); !gone) {
        if (gone.error().number == ENOENT) continue;
        return std::unexpected(import_io_error(gone.error()));
      }
      removed = true;
    }
    if (removed) {
      if (auto flushed = platform::flush_directory(held->folder); !flushed) {
        return std::unexpected(import_io_error(flushed.error()));
      }
    }
  }
  return {};
}

Result<void> recover_transaction(const std::string& operation_folder, Journal& journal, const SystemProbe& probe) {
  if (auto game = check_game_not_running_now(probe, journal.root); !game) return game;
  GameCheckThrottle throttle(probe, journal.root);
  if (auto safe = ensure_safe_path(journal.root); !safe) return safe;
  if (auto checked = forward_pass(operation_folder, journal); !checked) return checked;
  for (std::size_t n = journal.records.size(); n-- > 0;) {
    if (auto restored = restore_record(operation_folder, journal, n, throttle); !restored) return restored;
  }
  // A crash in the middle of a replacement leaves its temporary beside the target: it would keep
  // a created folder from being removed and pass for a settings file later.
  if (auto cleaned = remove_replacement_leftovers(journal); !cleaned) return cleaned;
  if (auto removed = remove_created_folders(journal); !removed) return removed;
  journal.status = std::string(journal_status::rolled_back);
  if (auto written = write_journal(operation_folder, journal); !written) return written;
  (void)remove_staged_files(operation_folder, journal.records.size());
  return {};
}

}  // namespace varnwick
