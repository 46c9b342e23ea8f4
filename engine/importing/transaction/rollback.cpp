#include "engine/importing/transaction/rollback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/core/file_io.h"
#include "engine/core/index_workers.h"
#include "engine/core/installation_root.h"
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

std::string folder_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

bool is_replacement_temporary(std::string_view name) {
  if (name.size() != kReplacementPrefix.size() + kTemporaryRandomChars || !name.starts_with(kReplacementPrefix)) {
    return false;
  }
  return name.substr(kReplacementPrefix.size()).find_first_not_of(kMixedAlphanumeric) == std::string_view::npos;
}

// Checks everything the backward pass relies on, writing nothing.
Result<void> forward_pass(const std::string& operation_folder, const InstallationRoot& root, const Journal& journal,
                          ReplacementBatch& batch) {
  const CancelFlag never_cancelled;
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  std::set<std::string> keys;
  TargetResolver targets(root);
  for (std::size_t n = 0; n < journal.records.size(); ++n) {
    const Record& record = journal.records[n];
    bool copy_holds = true;
    if (record.before) {
      auto copy = hash_file_at(*folder, backup_copy_name(n), &never_cancelled);
      if (!copy) return std::unexpected(copy.error());
      copy_holds = same_hash_and_size(*copy, *record.before, record.original_size.value_or(0));
    }
    auto target = targets.hold(record.path);
    if (!copy_holds) {
      // A backup copy that is still the target's other name changed with the target: the
      // target was edited, which the check of the targets below reports with its path.
      auto copy = platform::stat_at(*folder, backup_copy_name(n));
      const bool same_file = target && target->target.info && copy &&
                             copy->device == target->target.info->device && copy->inode == target->target.info->inode;
      if (!same_file) return fail("IMPORT_FAILED", "import.backupInvalid");
      return std::unexpected(AppError("IMPORT_FAILED", "import.recoveryConflict").with_context(record.path));
    }
    if (!target) return std::unexpected(target.error());
    if (!keys.insert(target_identity_key(target->target)).second) return fail("IMPORT_FAILED", "import.recoveryInvalid");
    // A temporary of a failed commit, removed as that commit gave up, must not come back after
    // the roll-back: every folder of a record is in the last barrier.
    if (target->folder.valid()) batch.note_changed_folder(folder_of(target->target.relative));
    FileDigest found;
    if (target->folder.valid()) {
      auto hashed = hash_file_seen(target->folder, target->name, target->target.info, &never_cancelled);
      if (!hashed) return std::unexpected(hashed.error());
      found = std::move(*hashed);
    }
    const bool known = found.exists() ? (found.digest == record.before || found.digest == record.after)
                                      : (!record.before || !record.after);
    if (!known) return std::unexpected(AppError("IMPORT_FAILED", "import.recoveryConflict").with_context(record.path));
  }
  return {};
}

// What the backward pass does for one record.
enum class Undo { nothing, replace, remove };

// The first half of record n's restore: a target already back at `before` is left alone; one
// that holds `after` gets its backup copy written beside it, or, when the transaction created
// it, waits for its deletion.
Result<Undo> prepare_undo(const std::string& operation_folder, const InstallationRoot& root, const Journal& journal,
                          std::size_t n, const std::set<std::string>& listed, ReplacementBatch& batch,
                          std::vector<std::size_t>& prepared, GameCheckThrottle& throttle) {
  const Record& record = journal.records[n];
  if (auto game = check_game_not_running(throttle); !game) return std::unexpected(game.error());
  auto target = batch.targets().hold(record.path);
  if (!target) return std::unexpected(target.error());
  auto restored = held_target_matches_hash(*target, record.before);
  if (!restored) return std::unexpected(restored.error());
  if (*restored) return Undo::nothing;
  auto applied = held_target_matches_hash(*target, record.after);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return fail("IMPORT_FAILED", "import.recoveryConflict");
  if (!record.before) return Undo::remove;
  // A restore removes the folders it empties: the file comes back into them as they were.
  const std::string backup = join_path(operation_folder, backup_copy_name(n));
  const std::uint64_t size = record.original_size.value_or(0);
  if (!target->folder.valid()) {
    if (auto folders = prepare_game_folders(root, batch.targets(), record.path, listed, UnlistedFolder::leave, batch); !folders) {
      return std::unexpected(folders.error());
    }
    auto made = batch.prepare(backup, record.path, *record.before, size, record.after, throttle);
    if (!made) return std::unexpected(made.error());
    prepared[n] = *made;
    return Undo::replace;
  }
  auto made = batch.prepare(backup, record.path, std::move(*target), *record.before, size, record.after, throttle);
  if (!made) return std::unexpected(made.error());
  prepared[n] = *made;
  return Undo::replace;
}

// A file the transaction created, still holding `after`, deleted.
Result<void> remove_created_file(const Record& record, ReplacementBatch& batch,
                                 GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto held = batch.targets().hold(record.path);
  if (!held) return std::unexpected(held.error());
  if (!held->folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));
  auto applied = held_target_matches_hash(*held, record.after);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return fail("IMPORT_FAILED", "import.recoveryConflict");
  if (auto removed = platform::unlink_at(held->folder, held->name); !removed) {
    return std::unexpected(import_io_error(removed.error()));
  }
  batch.note_changed_folder(folder_of(held->target.relative));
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

namespace {

// Removes the staged copy of `n` when it is there: whether it was, or why it cannot be removed.
Result<bool> remove_staged_copy(const platform::DirHandle& folder, std::size_t n) {
  const std::string name = staged_copy_name(n);
  auto info = platform::stat_at(folder, name);
  if (!info) {
    if (info.error().number == ENOENT) return false;
    return std::unexpected(import_io_error(info.error()));
  }
  if (info->kind != platform::FileKind::regular) return fail("IMPORT_FAILED", "import.unsafePath");
  if (auto gone = platform::unlink_at(folder, name); !gone) return std::unexpected(import_io_error(gone.error()));
  return true;
}

// Staged copies from which the removal is shared among threads. Where a file system waits for
// the device at each deletion (freed blocks discarded at once), the waits overlap.
constexpr std::size_t kRemovalThreadsFrom = 256;

}  // namespace

Result<void> remove_staged_files(const std::string& operation_folder, std::size_t count) {
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  std::atomic<bool> removed = false;
  auto remove_one = [&](std::size_t n) -> Result<void> {
    auto one = remove_staged_copy(*folder, n);
    if (!one) return std::unexpected(one.error());
    if (*one) removed.store(true, std::memory_order_relaxed);
    return {};
  };
  // Every copy but the first, from the last, then the first. A removal cut short leaves some of
  // them; the next listing of the area finds and removes them, whichever they are.
  if (count > 1) {
    const std::size_t rest = count - 1;
    IndexWorkers how;
    how.from = kRemovalThreadsFrom;
    auto others = for_each_index(rest, [&](std::size_t i) { return remove_one(rest - i); }, how);
    if (!others) return others;
  }
  if (count > 0) {
    if (auto first = remove_one(0); !first) return first;
  }
  if (removed) {
    const platform::DurableEntry names[] = {platform::DurableEntry::open(folder->get())};
    if (auto flushed = platform::make_durable(names); !flushed) {
      return std::unexpected(import_io_error(flushed.error()));
    }
  }
  return {};
}

Result<void> remove_replacement_leftovers(const InstallationRoot& root, const Journal& journal,
                                          ReplacementBatch& batch) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  TargetResolver targets(root);
  for (const Record& record : journal.records) {
    auto held = targets.hold(record.path);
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
    if (removed) batch.note_changed_folder(folder_of(held->target.relative));
  }
  return {};
}

Result<void> recover_transaction(const std::string& operation_folder, Journal& journal, const SystemProbe& probe,
                                 const InstallationRoot* held_root) {
  if (auto game = check_game_not_running_now(probe, journal.root); !game) return game;
  GameCheckThrottle throttle(probe, journal.root);
  std::optional<InstallationRoot> opened;
  if (held_root == nullptr) {
    auto root = open_installation_root(journal.root);
    if (!root) return std::unexpected(root.error());
    opened = std::move(*root);
    held_root = &*opened;
  }
  const InstallationRoot& root = *held_root;
  // The commit undone may have moved staged copies out of the operation folder: the names it
  // lost are made durable with the installation's before "rolled_back".
  auto staging = hold_safe_directory(operation_folder);
  if (!staging) return std::unexpected(staging.error());
  ReplacementBatch batch(root);
  batch.include_folder(*staging);
  if (auto checked = forward_pass(operation_folder, root, journal, batch); !checked) return checked;

  std::vector<Undo> undo(journal.records.size(), Undo::nothing);
  std::vector<std::size_t> prepared(journal.records.size());
  const std::set<std::string> listed = listed_folder_keys(journal.directories);
  for (std::size_t n = journal.records.size(); n-- > 0;) {
    auto step = prepare_undo(operation_folder, root, journal, n, listed, batch, prepared, throttle);
    if (!step) return std::unexpected(step.error());
    undo[n] = *step;
  }
  // Every backup copy put beside its target is on disk before the first of them replaces it.
  if (auto durable = batch.make_prepared_durable(); !durable) return durable;
  for (std::size_t n = journal.records.size(); n-- > 0;) {
    if (undo[n] == Undo::nothing) continue;
    if (auto game = check_game_not_running(throttle); !game) return game;
    auto undone = undo[n] == Undo::replace ? batch.put_in_place(prepared[n], throttle)
                                           : remove_created_file(journal.records[n], batch, throttle);
    if (!undone) return undone;
  }
  // A crash in the middle of a replacement leaves its temporary beside the target: it would keep
  // a created folder from being removed and pass for a settings file later.
  if (auto cleaned = remove_replacement_leftovers(root, journal, batch); !cleaned) return cleaned;
  if (auto removed = remove_empty_listed_folders(root, journal.directories, batch); !removed) return removed;
  // Every folder that gained or lost a name is durable before the journal says "rolled_back".
  if (auto durable = batch.make_changes_durable(); !durable) return durable;
  // What the renames put in place is what the journal had before: a copy beside its target that
  // another program rewrote after its check would otherwise pass for the player's file. (A file
  // the transaction created was deleted, not put in place: another program's file under another
  // spelling of its name is that program's.)
  std::vector<const Record*> originals;
  for (const Record& record : journal.records) {
    if (record.before) originals.push_back(&record);
  }
  auto restored = check_targets_hold(
      root, originals.size(), [&](std::size_t i) { return TargetExpectation{originals[i]->path, &originals[i]->before}; },
      [](std::size_t) { return AppError("IMPORT_FAILED", "import.verifyFailed"); });
  if (!restored) return restored;
  journal.status = std::string(journal_status::rolled_back);
  if (auto written = write_journal(operation_folder, journal); !written) return written;
  (void)remove_staged_files(operation_folder, journal.records.size());
  return {};
}

}  // namespace varnwick
