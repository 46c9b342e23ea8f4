/*
 * Turns a stored backup into a list of per-file actions and later carries that list out.
 * plan_restore loads the backup's journal, checks its root and its copies, and compares the
 * installation's files with the recorded earlier states. run_restore takes the resulting plan,
 * repeats the checks under the operation lock, and stops at the first difference. What it then
 * hands to run_import_transaction are two conversions of the same entries, made in the same order,
 * so position i in the transaction and position i in the content source mean the same file.
 */
#include "engine/importing/transaction/backups/restore_plan.h"

#include <set>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/preferences.h"
#include "engine/importing/pending_operations.h"
#include "engine/core/installation_root.h"
#include "engine/importing/target_lookup.h"
#include "engine/importing/target_path.h"
#include "engine/importing/transaction/rollback.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/os.h"
#include "engine/scan/discovery.h"
#include "engine/scan/installation.h"

namespace varnwick {

namespace {

// The preferences are read again at each call, so an installation removed from them between
// planning and the run is noticed.
std::vector<std::string> configured_installations(const std::string& data_directory) {
  return read_preferences_view(data_directory).preferences.wow_directories;
}

// A journal that cannot be loaded, whatever the reason, is not a backup that can be planned.
std::unexpected<AppError> recovery_invalid() { return fail("IMPORT_FAILED", "import.recoveryInvalid"); }

}  // namespace

std::string_view restore_action_text(RestoreAction action) {
  switch (action) {
    case RestoreAction::create: return "create";
    case RestoreAction::replace: return "replace";
    case RestoreAction::remove: return "remove";
  }
  // Reached only by a value outside the three enumerators; the function then still returns a valid
  // text.
  return "replace";
}

// Existence is settled first, so the digest is dereferenced only when the file is there and the
// record has a `before`. A file that exists without a `before` is removed; one whose digest
// differs from its `before` is replaced. Sizes play no part.
std::optional<RestoreAction> restore_action(const FileDigest& now, const std::optional<std::string>& before) {
  if (!now.exists()) {
    if (!before) return std::nullopt;
    return RestoreAction::create;
  }
  if (!before) return RestoreAction::remove;
  if (*now.digest == *before) return std::nullopt;
  return RestoreAction::replace;
}

// One reading of the preferences serves both checks, so they judge the same list. A root no longer
// on the list is reported first, even if the data directory is misplaced as well.
Result<void> check_data_outside_game(const std::string& data_directory, const std::string& root) {
  const std::vector<std::string> configured = configured_installations(data_directory);
  if (auto known = require_known_installation(root, configured); !known) return std::unexpected(known.error());
  return ensure_data_outside_installations(data_directory, configured);
}

Result<RestorePlanning> plan_restore(const std::string& data_directory, std::string_view backup_id,
                                     const CancelFlag& cancel, const TransactionProgress& progress,
                                     const SystemProbe& probe) {
  auto folder = operation_dir(data_directory, backup_id);
  if (!folder) return std::unexpected(folder.error());
  auto journal = load_journal(*folder);
  if (!journal) return recovery_invalid();
  const std::string& root = journal->root;
  // Before anything below the root is looked at: a journal names its root itself, and only the
  // user's own installations may be read on its word.
  if (auto known = require_known_installation(root, configured_installations(data_directory)); !known) {
    return std::unexpected(known.error());
  }
  // Looks at this one root only; the other configured installations are covered by
  // check_data_outside_game at the end of planning.
  if (auto outside = ensure_data_outside_root(data_directory, root); !outside) {
    return std::unexpected(outside.error());
  }
  if (!classify_installation_dir(root).valid) return fail("IMPORT_FAILED", "errors.invalidInstallation");
  // A damaged backup ends the planning here, before the current files are looked up and hashed.
  if (auto verified = verify_backup_copies(*folder, *journal, cancel, progress); !verified) {
    return std::unexpected(verified.error());
  }

  RestorePlanning plan;
  plan.summary.root = root;
  auto held_root = open_installation_root(root);
  if (!held_root) return std::unexpected(held_root.error());
  std::vector<std::string> paths;
  paths.reserve(journal->records.size());
  for (const Record& record : journal->records) paths.push_back(record.path);
  // Results come back in the order of `paths`, with failures stored per target. The loop below
  // reads them in record order, so the error returned belongs to the earliest failing record.
  const std::vector<TargetNow> found = look_up_targets(*held_root, paths, cancel);
  std::set<std::string> keys;
  for (std::size_t index = 0; index < journal->records.size(); ++index) {
    const Record& record = journal->records[index];
    // Tested before the looked-up result is read, so once the flag is set the answer is CANCELLED
    // whatever that result holds.
    if (cancel.cancelled()) return fail("CANCELLED", "export.cancelled");
    const TargetNow& target = found[index];
    if (!target.identity_key) return std::unexpected(target.identity_key.error());
    // Two records with one target would demand two earlier states of one file. If records 0 and 5
    // share a key, the insertion for 5 fails and the plan is refused.
    if (!keys.insert(*target.identity_key).second) return fail("IMPORT_FAILED", "import.mappingCollision");
    const Result<FileDigest>& now = target.current;
    if (!now) return std::unexpected(now.error());
    const std::optional<RestoreAction> action = restore_action(*now, record.before);
    if (!action) continue;
    plan.summary.files.push_back(RestoreFile{record.path, *action});
    // The entry keeps the record's position in the journal, not its own position in the plan,
    // because the backup copy is found by it. If record 1 of three needs nothing, the entries
    // carry the indexes 0 and 2.
    plan.entries.push_back(RestoreEntry{index, now->exists() ? std::optional(now->size) : std::nullopt, record.path,
                                        now->digest, record.before, record.original_size.value_or(0)});
  }
  plan.summary.process_status = probe.detect_installation_process(root);
  // The resolved path is stored so that run_restore can tell when the same configured name leads
  // to another folder.
  auto canonical = platform::realpath(data_directory);
  if (!canonical) return std::unexpected(import_io_error(canonical.error()));
  plan.data_directory = std::move(*canonical);
  if (auto outside = check_data_outside_game(data_directory, root); !outside) return std::unexpected(outside.error());
  // `root` refers into this journal, so the move has to come after its last use, which is the
  // check just above.
  plan.journal = std::move(*journal);
  return plan;
}

// A field added to Journal must be added here too, or a change in it between planning and the run
// goes unnoticed.
bool same_journal(const Journal& a, const Journal& b) {
  return a.version == b.version && a.id == b.id && a.created_ms == b.created_ms && same_path(a.root, b.root) &&
         a.archive_hash == b.archive_hash && a.status == b.status && a.records == b.records &&
         a.directories == b.directories && a.kind == b.kind && a.backup_deleted == b.backup_deleted &&
         a.backup_purged == b.backup_purged && a.recovered_ms == b.recovered_ms;
}

// The data directory is a parameter because the plan holds only the canonical form, while
// run_restore passes it as configured.
TransactionPlan restore_transaction_plan(const RestorePlanning& plan, std::string data_directory) {
  TransactionPlan transaction;
  transaction.records.reserve(plan.entries.size());
  for (const RestoreEntry& entry : plan.entries) {
    // What planning found is what the restore replaces; what the backup recorded is what it
    // writes. A file the backed-up operation created has no earlier content: it is deleted.
    transaction.records.push_back(Record{entry.path, entry.current_hash, entry.original_hash,
                                         entry.original_hash ? entry.original_size : 0, entry.current_size});
  }
  transaction.archive_hash = plan.journal.archive_hash;
  transaction.data_directory = std::move(data_directory);
  transaction.root = plan.journal.root;
  transaction.kind = JournalKind::restore;
  // The folders the backed-up operation made are offered for removal; one that still holds another
  // file stays.
  transaction.emptied_folders = plan.journal.directories;
  return transaction;
}

// Entries are not filtered or reordered, since write_backup_copy is later asked for content by
// position in this list.
RestoreSource restore_source(const RestorePlanning& plan, std::string backup_folder, CancelFlag cancel) {
  RestoreSource source;
  source.entries.reserve(plan.entries.size());
  for (const RestoreEntry& entry : plan.entries) {
    source.entries.push_back(RestoreSourceEntry{entry.index, entry.original_hash, entry.original_size});
  }
  source.operation_folder = std::move(backup_folder);
  source.cancel = std::move(cancel);
  return source;
}

Result<ApplyResult> run_restore(const std::string& data_directory, const RestorePlanning& plan,
                                const CancelFlag& cancel, const TransactionProgress& progress,
                                const TransactionServices& services) {
  const std::string& root = plan.journal.root;
  if (auto outside = check_data_outside_game(data_directory, root); !outside) return std::unexpected(outside.error());
  if (plan.entries.empty()) return fail("IMPORT_FAILED", "import.nothingSelected");
  auto canonical = platform::realpath(data_directory);
  if (!canonical) return std::unexpected(import_io_error(canonical.error()));
  if (!same_path(*canonical, plan.data_directory)) return fail("IMPORT_FAILED", "import.changed");
  if (auto outside = ensure_data_outside_root(data_directory, root); !outside) {
    return std::unexpected(outside.error());
  }
  // Planning only reports the client's state; here it blocks. A state that cannot be determined is
  // refused just like a running client.
  switch (services.probe->detect_installation_process(root)) {
    case ProcessStatus::running: return fail("IMPORT_FAILED", "import.running");
    case ProcessStatus::unknown: return fail("IMPORT_FAILED", "import.processUnknown");
    case ProcessStatus::not_running: break;
  }

  const std::string operations = join_path(data_directory, kOperationsFolderName);
  if (auto safe = ensure_safe_path(operations); !safe) return std::unexpected(safe.error());
  // Held until the transaction has ended, on every way out.
  auto lock = acquire_operation_lock(operations);
  if (!lock) return std::unexpected(lock.error());
  // The lock is taken before the listing, so no other operation holding to it can start between an
  // empty list and the transaction.
  auto pending = list_pending_operations(operations, AreaLock::held);
  if (!pending) return std::unexpected(pending.error());
  if (!pending->empty()) return fail("IMPORT_FAILED", "import.pendingRecovery");

  auto folder = operation_dir(data_directory, plan.journal.id);
  if (!folder) return std::unexpected(folder.error());
  auto journal = load_journal(*folder);
  if (!journal) return recovery_invalid();
  // A backup deleted or rewritten since planning is another backup: its copies and its records
  // are not the ones the user reviewed.
  if (!same_journal(*journal, plan.journal)) return fail("IMPORT_FAILED", "import.changed");
  if (auto verified = verify_backup_copies(*folder, plan.journal, cancel, progress); !verified) {
    return std::unexpected(verified.error());
  }
  auto held_root = open_installation_root(root);
  if (!held_root) return std::unexpected(held_root.error());
  // The expectations point at hashes inside `plan`, which outlives the call. An empty current_hash
  // expects the file to be missing still, so a file that has appeared is refused just as an edited
  // one is.
  auto unchanged = check_targets_hold(
      *held_root, plan.entries.size(),
      [&](std::size_t i) { return TargetExpectation{plan.entries[i].path, &plan.entries[i].current_hash}; },
      [&](std::size_t i) { return AppError("IMPORT_FAILED", "import.changed").with_context(plan.entries[i].path); },
      &cancel, current_bytes(plan.entries));
  if (!unchanged) return std::unexpected(unchanged.error());

  // The callback below captures this local by reference, so it has to live until
  // run_import_transaction returns.
  const RestoreSource source = restore_source(plan, *folder, cancel);
  return run_import_transaction(
      operations, restore_transaction_plan(plan, data_directory), cancel, progress,
      [&source](std::size_t index, int staging) { return write_backup_copy(source, index, staging); }, services);
}

}  // namespace varnwick
