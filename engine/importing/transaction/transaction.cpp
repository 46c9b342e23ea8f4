#include "engine/importing/transaction/transaction.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/index_workers.h"
#include "engine/core/installation_root.h"
#include "engine/core/safe_folder.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/file_digest.h"
#include "engine/importing/target_path.h"
#include "engine/importing/transaction/game_folders.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"
#include "engine/scan/installation.h"

namespace varnwick {

namespace {

std::atomic<std::uint64_t> transaction_counter{0};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The sum of `field` over the records, or nothing when it overflows or passes the limit.
template <typename Field>
std::optional<std::uint64_t> bounded_sum(const std::vector<Record>& records, Field field) {
  std::uint64_t sum = 0;
  for (const Record& record : records) {
    const std::uint64_t value = field(record);
    if (value > kTransactionMaxBytes - sum) return std::nullopt;
    sum += value;
  }
  return sum;
}

// How the records from `first` to `end` are shared among threads: by their number, and by the
// bytes their content and their targets' hold, which each phase reads, hashes or writes.
IndexWorkers record_workers(const std::vector<Record>& records, std::size_t first, std::size_t end) {
  IndexWorkers how;
  for (std::size_t n = first; n < end; ++n) {
    how.bytes = saturating_add(how.bytes, saturating_add(records[n].size, records[n].original_size.value_or(0)));
  }
  return how;
}

// The records, the largest first by the bytes of their content and their targets': the order
// in which threads take them, so that none is left with a large file alone at the end.
std::vector<std::size_t> largest_records_first(const std::vector<Record>& records) {
  std::vector<std::uint64_t> weights;
  weights.reserve(records.size());
  for (const Record& record : records) weights.push_back(saturating_add(record.size, record.original_size.value_or(0)));
  return largest_first(weights);
}

void report(const TransactionProgress& progress, std::string_view stage, std::uint64_t completed,
            std::uint64_t total, bool cancellable) {
  if (progress) progress(stage, completed, total, cancellable);
}

// The journal's `directories`: the folders missing now, then each folder of `emptied` (for a
// restore, the restored operation's own) that holds one of the records and is not listed yet,
// so that a roll-back makes again what the restore removes. The journal's own rules decide what
// "inside" and "listed" mean here: fully upper-cased paths.
std::vector<std::string> journal_directories(const InstallationRoot& root, const std::vector<Record>& records,
                                             const std::vector<std::string>& emptied) {
  std::vector<std::string_view> paths;
  paths.reserve(records.size());
  for (const Record& record : records) paths.push_back(record.path);
  std::vector<std::string> folders = missing_game_folders(root, paths);
  if (emptied.empty()) return folders;
  std::set<std::string> upper_records;
  for (const Record& record : records) upper_records.insert(to_upper_full(record.path));
  std::set<std::string> upper_folders;
  std::set<std::string> keys;
  for (const std::string& folder : folders) {
    upper_folders.insert(to_upper_full(folder));
    keys.insert(game_name_key(folder));
  }
  for (const std::string& folder : emptied) {
    const std::string upper = to_upper_full(folder);
    const std::string inside = upper + "/";
    auto record = upper_records.lower_bound(inside);
    if (record == upper_records.end() || !record->starts_with(inside)) continue;
    if (upper_folders.contains(upper) || keys.contains(game_name_key(folder))) continue;
    upper_folders.insert(upper);
    keys.insert(game_name_key(folder));
    folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// A new file of the held operation folder, written through `write`, then read back whole
// through the same descriptor and verified. It is not flushed here: the barrier before "ready"
// makes every copy of the phase durable at once (its write-back starts now where that barrier
// flushes each copy on its own, or the copy is large). `kind` is the operation folder's file system.
template <typename Write>
Result<void> write_verified_copy(const platform::DirHandle& operation_folder, const platform::FileSystemKind& kind,
                                 const std::string& name, std::string_view digest, std::uint64_t size,
                                 const CancelFlag& cancel, Write write) {
  auto file = create_operation_file(operation_folder, name);
  if (!file) return std::unexpected(file.error());
  if (auto written = write(file->get()); !written) return written;
  platform::start_write_back(file->get(), kind, size);
  return check_open_file(file->get(), digest, size, AppError("IMPORT_FAILED", "import.verifyFailed"), &cancel);
}

// The backup copy of a target the commit deletes or replaces, made as a second name of the
// target's own file in the operation folder: once the deletion, or the rename that puts the new
// content in place, takes the target's name away, the file is the backup's alone, so no byte is
// copied and none freed. Until then the copy is the live file's other name: a roll-back reads
// it and copies it back, never writes into it. Only a regular file that the lookup saw
// with no other name, on the operation folder's file system; the file reached through the new
// name must be that one, named by the two alone, and hold the digest and size expected. False
// when no such name could be made (none is left): the copy is written instead, and its own
// checks answer for the target. A file found holding other bytes loses the new name again.
Result<bool> link_backup_copy(const HeldTarget& target, const platform::DirHandle& operation_folder,
                              const std::string& name, std::string_view digest, std::uint64_t size,
                              const CancelFlag& cancel) {
  if (!target.folder.valid() || !target.target.info) return false;
  const platform::FileInfo& seen = *target.target.info;
  if (seen.kind != platform::FileKind::regular || seen.links != 1) return false;
  if (!platform::link_at(target.folder, target.name, operation_folder, name)) return false;
  auto opened = platform::open_read_beneath_with_info(operation_folder, name);
  if (!opened || opened->info.device != seen.device || opened->info.inode != seen.inode || opened->info.links != 2) {
    (void)platform::unlink_at(operation_folder, name);
    return false;
  }
  auto holds =
      check_open_file(opened->fd.get(), digest, size, AppError("IMPORT_FAILED", "import.changed"), &cancel);
  if (!holds) {
    (void)platform::unlink_at(operation_folder, name);
    return std::unexpected(holds.error());
  }
  return true;
}

// Record n's backup copy (when it has `before`) and staged copy (when it has `after`), each
// written and verified in the held operation folder (on a file system of `kind`); `linked`
// tells whether the backup copy is the target's own file (link_backup_copy). `report_stages`
// tells whether it reports the record's stages itself (when it runs on the transaction's thread).
Result<void> stage_record(const Record& record, std::size_t n, TargetResolver& targets,
                          const platform::DirHandle& folder, const platform::FileSystemKind& kind,
                          const CancelFlag& cancel,
                          const TransactionProgress& progress, bool report_stages, std::uint64_t total,
                          const SourceWriter& source, char& linked) {
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
  if (report_stages) report(progress, "import.backingUp", n, total, true);
  if (record.before) {
    auto target = targets.hold(record.path);
    if (!target) return std::unexpected(target.error());
    const std::uint64_t size = record.original_size.value_or(0);
    auto made = link_backup_copy(*target, folder, backup_copy_name(n), *record.before, size, cancel);
    if (!made) return std::unexpected(made.error());
    linked = *made ? 1 : 0;
    if (!linked) {
      auto backed_up =
          write_verified_copy(folder, kind, backup_copy_name(n), *record.before, size, cancel, [&](int fd) {
            return copy_verified_at(*target, fd, *record.before, size, cancel);
          });
      if (!backed_up) return backed_up;
    }
  }
  if (record.after) {
    auto staged =
        write_verified_copy(folder, kind, staged_copy_name(n), *record.after, record.size, cancel, [&](int fd) {
          if (report_stages) report(progress, "import.staging", n, total, true);
          return source(n, fd);
        });
    if (!staged) return staged;
  }
  return {};
}

Result<void> stage_and_backup(Journal& journal, const InstallationRoot& root, const std::string& operation_folder,
                              const CancelFlag& cancel, const TransactionProgress& progress, const SourceWriter& source,
                              const SystemProbe& probe) {
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  const std::vector<Record>& records = journal.records;
  const std::uint64_t total = records.size();
  // A large operation stages its records on a few threads; this thread then reports how many
  // are done, while a small one reports each record's stages as it comes to them.
  IndexWorkers how = record_workers(records, 0, records.size());
  const std::vector<std::size_t> order = largest_records_first(records);
  how.order = &order;
  const bool shared = index_worker_count(records.size(), how) > 1;
  if (shared) {
    report(progress, "import.backingUp", 0, total, true);
    how.on_progress = [&](std::size_t finished) { report(progress, "import.staging", finished, total, true); };
  }
  TargetResolver targets(root);
  std::vector<char> linked(records.size(), 0);
  // Every copy lies in the operation folder: its file system's kind is read once.
  const platform::FileSystemKind kind = platform::file_system_kind_or_unknown(folder->get());
  auto staged = for_each_index(
      records.size(),
      [&](std::size_t n) {
        return stage_record(records[n], n, targets, *folder, kind, cancel, progress, !shared, total, source,
                            linked[n]);
      },
      how);
  if (!staged) return staged;
  std::vector<platform::DurableEntry> written;
  written.push_back(platform::DurableEntry::open(folder->get()));
  for (std::size_t n = 0; n < records.size(); ++n) {
    // A linked copy's flush of its own takes its metadata too: the file's count of names.
    if (linked[n]) {
      written.push_back(platform::DurableEntry::beneath(*folder, backup_copy_name(n)));
    } else if (records[n].before) {
      written.push_back(platform::DurableEntry::data_beneath(*folder, backup_copy_name(n)));
    }
    if (records[n].after) written.push_back(platform::DurableEntry::data_beneath(*folder, staged_copy_name(n)));
  }
  auto unchanged = check_targets_hold(
      root, records.size(), [&](std::size_t n) { return TargetExpectation{records[n].path, &records[n].before}; },
      [](std::size_t) { return AppError("IMPORT_FAILED", "import.changed"); }, &cancel,
      record_workers(records, 0, records.size()).bytes, &order);
  if (!unchanged) return unchanged;
  if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
  if (auto game = check_game_not_running_now(probe, journal.root); !game) return game;
  // One barrier for every copy of the phase and the operation folder's names: "ready" vouches
  // for all of them.
  if (auto durable = platform::make_durable(written, shared_flushes()); !durable) {
    return std::unexpected(import_io_error(durable.error()));
  }
  journal.status = std::string(journal_status::ready);
  return write_journal(operation_folder, journal);
}

// Record n's commit up to the moment its new content waits beside the target, in two halves.
// The first runs on the transaction's thread in record order: the game guard, the hook, the
// target's folder looked up (a deletion's target too) and, when that folder is missing (so is
// the target), its folders made; then, for a record with `after`, a place in the batch taken,
// which it answers. The second may run on a worker thread: the target looked up in its folder
// and the new content moved or written beside it and verified there (a deletion waits for the
// put-in-place loop). Each target is checked as the journal expects it right before its rename
// or deletion.
Result<std::optional<std::size_t>> begin_record(const Journal& journal, const InstallationRoot& root,
                                                TargetResolver& targets, std::size_t n,
                                                const std::set<std::string>& expected, ReplacementBatch& batch,
                                                GameCheckThrottle& throttle, const TransactionFileSystem& file_system,
                                                const TransactionProgress& progress) {
  const Record& record = journal.records[n];
  report(progress, "import.applying", n, journal.records.size(), false);
  if (auto game = check_game_not_running(throttle); !game) return std::unexpected(game.error());
  if (auto allowed = file_system.before_apply(n); !allowed) return std::unexpected(allowed.error());
  // A new content's target is looked up by the second half; a deletion's is looked at now.
  Result<bool> there = true;
  if (record.after) {
    there = targets.folder_exists(record.path);
  } else if (auto target = targets.hold(record.path); target) {
    there = target->folder.valid();
  } else {
    there = std::unexpected(target.error());
  }
  if (!there) return std::unexpected(there.error());
  // A target whose folder is there has every folder above it.
  if (!*there) {
    if (record.before) return fail("IMPORT_FAILED", "import.changed");
    if (auto folders = prepare_game_folders(root, targets, record.path, expected, UnlistedFolder::refuse, batch); !folders) {
      return std::unexpected(folders.error());
    }
  }
  if (!record.after) return std::optional<std::size_t>();
  return std::optional<std::size_t>(batch.reserve());
}

Result<void> finish_record(const Journal& journal, TargetResolver& targets, std::size_t n,
                           const platform::DirHandle& operation_folder, std::optional<std::size_t> place,
                           ReplacementBatch& batch, GameCheckThrottle& throttle) {
  const Record& record = journal.records[n];
  // The target is read against `before` once, right before its rename (the guard of
  // put_in_place) or its deletion (delete_target): a look now would read the same file twice.
  if (!place) return {};
  auto target = targets.hold(record.path);
  if (!target) return std::unexpected(target.error());
  return batch.prepare_moved_at(*place, operation_folder, staged_copy_name(n), record.path, std::move(*target),
                                *record.after, record.size, record.before, throttle);
}

// Records whose first halves are done before their second halves run on the workers: few
// enough that their held folders stay well within the limit of open files.
constexpr std::size_t kCommitChunk = 128;

// Both halves of every record's commit; the places of the batch are answered in `places`. A
// large operation runs the second halves of each chunk of records on a few threads once the
// chunk's first halves are done; the error is still that of the lowest record that failed.
Result<void> prepare_records(const Journal& journal, const InstallationRoot& root,
                             const platform::DirHandle& operation_folder,
                             const std::set<std::string>& expected, ReplacementBatch& batch,
                             GameCheckThrottle& throttle, const TransactionFileSystem& file_system,
                             const TransactionProgress& progress, std::vector<std::optional<std::size_t>>& places) {
  const std::size_t count = journal.records.size();
  const std::size_t chunk = index_worker_count(count, record_workers(journal.records, 0, count)) > 1 ? kCommitChunk : 1;
  // The targets' folders found once for the whole preparation: a folder that changed since is
  // found by put_in_place, which looks each target up again before its rename.
  TargetResolver targets(root);
  for (std::size_t first = 0; first < count; first += chunk) {
    const std::size_t end = std::min(count, first + chunk);
    std::size_t begun = 0;            // the records from `first` whose first halves are done
    std::optional<AppError> stopped;  // the first half that failed, after those records
    for (std::size_t n = first; n < end; ++n, ++begun) {
      auto place = begin_record(journal, root, targets, n, expected, batch, throttle, file_system, progress);
      if (!place) {
        stopped = std::move(place.error());
        break;
      }
      places[n] = *place;
    }
    // A record below the one whose first half failed may fail too: the lowest one's error wins.
    std::vector<std::uint64_t> weights;
    for (std::size_t i = 0; i < begun; ++i) weights.push_back(journal.records[first + i].size);
    const std::vector<std::size_t> order = largest_first(weights);
    IndexWorkers how = record_workers(journal.records, first, first + begun);
    how.order = &order;
    auto finished = for_each_index(
        begun,
        [&](std::size_t i) {
          return finish_record(journal, targets, first + i, operation_folder, places[first + i], batch, throttle);
        },
        how);
    if (!finished) return finished;
    if (stopped) return std::unexpected(std::move(*stopped));
  }
  return {};
}

// A record without `after` (restores only): the target, still holding `before`, is deleted.
Result<void> delete_target(const Record& record, const std::optional<std::string>& expected,
                           ReplacementBatch& batch, GameCheckThrottle& throttle) {
  if (auto game = check_game_not_running(throttle); !game) return game;
  auto held = batch.targets().hold(record.path);
  if (!held) return std::unexpected(held.error());
  if (!held->folder.valid()) return std::unexpected(import_io_error(platform::OsError{ENOENT}));
  auto unchanged = held_target_matches_hash(*held, expected);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (!*unchanged) return fail("IMPORT_FAILED", "import.changed");
  if (auto removed = platform::unlink_at(held->folder, held->name); !removed) {
    return std::unexpected(import_io_error(removed.error()));
  }
  const std::size_t slash = held->target.relative.rfind('/');
  batch.note_changed_folder(slash == std::string::npos ? std::string() : held->target.relative.substr(0, slash));
  return {};
}

// `staged_left` tells whether staged copies may stay in the operation folder: those that were
// copied rather than moved beside their targets.
Result<void> apply_and_verify(Journal& journal, const InstallationRoot& root, const std::string& operation_folder,
                              const TransactionProgress& progress, const TransactionFileSystem& file_system,
                              GameCheckThrottle& throttle, const std::set<std::string>& expected, bool& staged_left) {
  // The folder checked when the transaction began must still be the one its path names.
  if (auto same = check_installation_root(root); !same) return same;
  const std::uint64_t total = journal.records.size();
  auto staged = hold_safe_directory(operation_folder);
  if (!staged) return std::unexpected(staged.error());
  ReplacementBatch batch(root);
  std::vector<std::optional<std::size_t>> prepared(journal.records.size());
  struct NoteCopies {
    const ReplacementBatch& batch;
    bool& left;
    ~NoteCopies() { left = batch.copied_staged(); }
  } note_copies{batch, staged_left};
  if (auto made = prepare_records(journal, root, *staged, expected, batch, throttle, file_system, progress,
                                  prepared);
      !made) {
    return made;
  }
  // Every new content is on disk before the first of them replaces its target.
  if (auto durable = batch.make_prepared_durable(); !durable) return durable;
  // Each rename or deletion follows its own check of the target, which reads the whole file: a
  // large operation shares them among threads (the error is still that of the lowest record
  // that failed, and a roll-back undoes whichever of the records were applied).
  const std::vector<std::size_t> order = largest_records_first(journal.records);
  IndexWorkers how = record_workers(journal.records, 0, journal.records.size());
  how.order = &order;
  auto placed = for_each_index(
      journal.records.size(),
      [&](std::size_t n) -> Result<void> {
        const Record& record = journal.records[n];
        if (auto game = check_game_not_running(throttle); !game) return game;
        return prepared[n] ? batch.put_in_place(*prepared[n], throttle)
                           : delete_target(record, record.before, batch, throttle);
      },
      how);
  if (!placed) return placed;
  // A restore leaves behind no folder of the restored operation that it emptied; its journal
  // lists them, so a roll-back makes them again.
  if (journal.kind == JournalKind::restore) {
    if (auto removed = remove_empty_listed_folders(root, journal.directories, batch); !removed) return removed;
  }
  // Every folder that gained or lost a name, durable before the verification and "complete".
  if (auto durable = batch.make_changes_durable(); !durable) return durable;
  report(progress, "import.verifying", total, total, false);
  const std::vector<Record>& records = journal.records;
  auto applied = check_targets_hold(
      root, records.size(),
      [&](std::size_t n) {
        // A file the transaction created: its folder's listing for the phase may have missed
        // another spelling that another program made meanwhile; a fresh one sees it.
        return TargetExpectation{records[n].path, &records[n].after, !records[n].before && records[n].after};
      },
      [](std::size_t) { return AppError("IMPORT_FAILED", "import.verifyFailed"); }, nullptr,
      record_workers(records, 0, records.size()).bytes, &order);
  if (!applied) return applied;
  journal.status = std::string(journal_status::complete);
  return write_journal(operation_folder, journal);
}

Result<void> check_space(const TransactionPlan& plan, const TransactionFileSystem& file_system,
                         std::uint64_t original_bytes, std::uint64_t new_bytes) {
  const std::uint64_t data_needed =
      saturating_add(saturating_add(original_bytes, saturating_add(new_bytes, new_bytes)), kDataVolumeMarginBytes);
  auto data_free = file_system.available_space(plan.data_directory);
  if (!data_free) return std::unexpected(data_free.error());
  if (*data_free < data_needed) return fail("IMPORT_FAILED", "import.noSpace");
  const std::uint64_t root_needed = saturating_add(saturating_add(new_bytes, new_bytes), kInstallationVolumeMarginBytes);
  auto root_free = file_system.available_space(plan.root);
  if (!root_free) return std::unexpected(root_free.error());
  if (*root_free < root_needed) return fail("IMPORT_FAILED", "import.noSpace");
  return {};
}

// The operation folder of a transaction whose first journal could not be written: removed when
// nothing is in it, so no empty folder is left to look like damage.
void remove_if_empty(const std::string& operations_folder, const std::string& id) {
  auto area = hold_safe_directory(operations_folder);
  if (!area) return;
  (void)platform::remove_directory_at(*area, id);
}

}  // namespace

Result<std::uint64_t> now_unix_ms() {
  auto ns = platform::now_realtime_ns();
  if (!ns) return fail("IMPORT_FAILED", "import.io");
  return *ns / 1'000'000;
}

Result<std::uint64_t> available_space(const std::string& path) {
  auto free = platform::free_space(path);
  if (!free) return std::unexpected(import_io_error(free.error()));
  return *free;
}

std::string next_transaction_id(std::uint64_t created_ms) {
  const std::uint64_t n = transaction_counter.fetch_add(1);
  return std::to_string(created_ms) + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(n);
}

Result<ApplyResult> run_import_transaction(const std::string& operations_folder, TransactionPlan plan,
                                           const CancelFlag& cancel, const TransactionProgress& progress,
                                           const SourceWriter& source, const TransactionServices& services) {
  auto original_bytes = bounded_sum(plan.records, [](const Record& r) { return r.original_size.value_or(0); });
  if (!original_bytes) return fail("IMPORT_FAILED", "import.limit");
  auto new_bytes = bounded_sum(plan.records, [](const Record& r) { return r.size; });
  if (!new_bytes) return fail("IMPORT_FAILED", "import.limit");
  if (auto space = check_space(plan, services.file_system, *original_bytes, *new_bytes); !space) {
    return std::unexpected(space.error());
  }
  // The installation is checked once and held for the whole transaction.
  auto root = open_installation_root(plan.root);
  if (!root) return std::unexpected(root.error());
  // A game tree gone since the plan was made is a changed installation, not a damaged journal.
  if (!classify_installation_dir(root->real_path).valid) return fail("IMPORT_FAILED", "import.changed");
  auto created_ms = services.clock();
  if (!created_ms) return std::unexpected(created_ms.error());
  const std::string id = next_transaction_id(*created_ms);

  Journal journal;
  journal.id = id;
  journal.created_ms = *created_ms;
  journal.root = std::move(plan.root);
  journal.archive_hash = std::move(plan.archive_hash);
  journal.status = std::string(journal_status::preparing);
  journal.directories = journal_directories(*root, plan.records, plan.emptied_folders);
  journal.records = std::move(plan.records);
  journal.kind = plan.kind;
  // The journal must pass its own rules before anything is made: records or folders that the
  // game tells apart and the journal's stored rule takes for one are refused as a collision.
  if (auto members = check_journal_members(journal, id); !members) return std::unexpected(members.error());
  if (auto records = check_journal_records(journal); !records) {
    if (records.error().message_key() == "import.recoveryInvalid") return fail("IMPORT_FAILED", "import.mappingCollision");
    return std::unexpected(records.error());
  }
  auto operation_folder = create_operation_folder(operations_folder, id);
  if (!operation_folder) return std::unexpected(operation_folder.error());
  if (auto written = write_journal(*operation_folder, journal); !written) {
    remove_if_empty(operations_folder, id);
    return std::unexpected(written.error());
  }
  const std::size_t count = journal.records.size();
  const SystemProbe& probe = *services.probe;

  if (auto staged = stage_and_backup(journal, *root, *operation_folder, cancel, progress, source, probe); !staged) {
    journal.status = std::string(journal_status::rolled_back);
    if (auto written = write_journal(*operation_folder, journal); !written) return std::unexpected(written.error());
    (void)remove_staged_files(*operation_folder, count);
    return std::unexpected(staged.error());
  }

  // write_journal flushes the journal and its folder: "committing" is on disk before any game
  // file changes, so a power cut from here on always leaves a journal that recovery acts on.
  journal.status = std::string(journal_status::committing);
  if (auto written = write_journal(*operation_folder, journal); !written) return std::unexpected(written.error());
  if (auto game = check_game_not_running_now(probe, journal.root); !game) return std::unexpected(game.error());

  GameCheckThrottle throttle(probe, journal.root);
  const std::set<std::string> expected = listed_folder_keys(journal.directories);
  bool staged_left = true;
  auto applied = apply_and_verify(journal, *root, *operation_folder, progress, services.file_system, throttle,
                                  expected, staged_left);
  if (applied) {
    const bool retained = staged_left && !remove_staged_files(*operation_folder, count);
    return ApplyResult{count, *operation_folder, id, retained};
  }
  report(progress, "import.rollingBack", 0, count, false);
  if (auto rolled_back = recover_transaction(*operation_folder, journal, probe, &*root); !rolled_back) {
    return std::unexpected(AppError("IMPORT_FAILED", "import.recoveryRequired").with_context(id));
  }
  return std::unexpected(AppError("IMPORT_ROLLED_BACK", "import.rolledBack").with_context(applied.error().message_key()));
}

}  // namespace varnwick
