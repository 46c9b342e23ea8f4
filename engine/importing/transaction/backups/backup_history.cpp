/*
 * Builds the history list and the backup views from the operations' journals and the export
 * records. read_operation_history joins the two sources: read_backup_summaries condenses each
 * readable operation into a BackupSummary, and history_entries turns summaries and exports into
 * one list, newest first. What cannot be read is counted rather than dropped silently.
 * read_backup_detail instead loads the journal of a single operation, because it needs the records
 * too.
 */
#include "engine/importing/transaction/backups/backup_history.h"

#include <algorithm>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/operation_area.h"

namespace varnwick {

namespace {

// One operation can give three entries, whose ids must differ: 3-1-0, recovery-3-1-0 and
// copy-3-1-0. All three carry the plain operation id in their last field.
constexpr std::string_view kRecoveryPrefix = "recovery-";
constexpr std::string_view kCopiesPrefix = "copy-";

// Until a deletion begins, the copies show the status of their transaction.
std::string copies_status(const BackupSummary& summary) {
  if (summary.deleted) return "deleted";
  if (summary.deletion_pending) return "deleting";
  return summary.status;
}

HistoryEntry journal_entry(const BackupSummary& summary, std::string id, std::string_view kind,
                           std::uint64_t created_ms, std::uint64_t files, std::string status) {
  return HistoryEntry{std::move(id), kind, summary.root, created_ms, files, std::move(status), summary.id};
}

}  // namespace

BackupSummary summarize_backup(const OperationFacts& facts) {
  BackupSummary summary;
  summary.id = facts.id;
  summary.root = facts.root;
  summary.created_ms = facts.created_ms;
  summary.kind = facts.kind;
  summary.status = facts.status;
  summary.file_count = facts.record_count;
  summary.original_count = facts.original_count;
  // Follows backup_purged, not backup_deleted: with only the latter set, copies may still be on
  // disk, so the backup counts as pending deletion. The two fields are never both true.
  summary.deleted = facts.backup_purged;
  summary.deletion_pending = facts.backup_deleted && !facts.backup_purged;
  summary.recovered_ms = facts.recovered_ms;
  return summary;
}

BackupSummary summarize_backup(const Journal& journal) { return summarize_backup(operation_facts(journal)); }

std::vector<BackupFile> backup_files(const Journal& journal) {
  std::vector<BackupFile> files;
  files.reserve(journal.records.size());
  // Keeps the journal's order and includes files without an original, so the index here is still
  // the record number.
  for (const Record& record : journal.records) files.push_back(BackupFile{record.path, record.before, record.original_size});
  return files;
}

Result<BackupSummaries> read_backup_summaries(const std::string& data_directory) {
  BackupSummaries result;
  auto area = existing_operations_dir(data_directory);
  if (!area) return std::unexpected(area.error());
  // No operations folder is not an error: the result is simply empty.
  if (!*area) return result;
  auto listed = list_operation_facts(**area);
  if (!listed) return std::unexpected(listed.error());
  for (const ListedOperation& operation : *listed) {
    // One unreadable operation must not hide the others, so it is only counted.
    if (!operation.facts) {
      ++result.unreadable;
      continue;
    }
    result.summaries.push_back(summarize_backup(**operation.facts));
  }
  std::stable_sort(result.summaries.begin(), result.summaries.end(),
                   [](const BackupSummary& a, const BackupSummary& b) { return a.created_ms > b.created_ms; });
  return result;
}

std::vector<HistoryEntry> history_entries(const std::vector<ExportHistoryEntry>& exports,
                                          const std::vector<BackupSummary>& summaries) {
  std::vector<HistoryEntry> entries;
  // Room for the most a summary can add: the transaction, its recovery and its copies.
  entries.reserve(exports.size() + summaries.size() * 3);
  for (const ExportHistoryEntry& exported : exports) {
    entries.push_back(HistoryEntry{exported.file_name, history_kind::export_archive, exported.record.destination,
                                   exported.record.created_ms, exported.record.file_count, "complete",
                                   std::nullopt});
  }
  for (const BackupSummary& summary : summaries) {
    const std::string_view kind =
        summary.kind == JournalKind::restore ? history_kind::restore : history_kind::import_archive;
    entries.push_back(journal_entry(summary, summary.id, kind, summary.created_ms, summary.file_count, summary.status));
    // Dated by the recovery and shown as complete, whatever the status of the transaction itself.
    if (summary.recovered_ms) {
      entries.push_back(journal_entry(summary, std::string(kRecoveryPrefix) + summary.id, history_kind::restore,
                                      *summary.recovered_ms, summary.file_count, "complete"));
    }
    // A complete transaction that only created files still gets a backup entry, with a count of 0;
    // with any other status and no originals there is none.
    if (summary.original_count != 0 || summary.status == journal_status::complete) {
      entries.push_back(journal_entry(summary, std::string(kCopiesPrefix) + summary.id, history_kind::backup,
                                      summary.created_ms, summary.original_count, copies_status(summary)));
    }
  }
  // std::string orders by unsigned bytes, a prefix before its extensions.
  std::sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    // Ties are normal, since a transaction and its copies share created_ms. The larger id then
    // goes first, so copy-3-1-0 stands above 3-1-0.
    if (a.created_ms != b.created_ms) return a.created_ms > b.created_ms;
    return a.id > b.id;
  });
  return entries;
}

Result<OperationHistory> read_operation_history(const std::string& data_directory) {
  auto backups = read_backup_summaries(data_directory);
  if (!backups) return std::unexpected(backups.error());
  OperationHistory history;
  history.unreadable = backups->unreadable;
  auto exports = read_export_history(data_directory);
  if (exports) {
    history.unreadable += exports->unreadable;
  } else {
    // A failed export history counts as one unreadable item and the backups are still shown,
    // whereas a failure to read the backups ends the call.
    ++history.unreadable;
  }
  // Must come before the move below, which empties the summaries it reads.
  history.entries = history_entries(exports ? exports->entries : std::vector<ExportHistoryEntry>{}, backups->summaries);
  history.backups = std::move(backups->summaries);
  return history;
}

Result<BackupDetail> read_backup_detail(const std::string& data_directory, std::string_view id) {
  auto folder = operation_dir(data_directory, id);
  if (!folder) return std::unexpected(folder.error());
  // Here a journal that does not load is the caller's error, not a count as in the list.
  auto journal = load_journal(*folder);
  if (!journal) return std::unexpected(journal.error());
  return BackupDetail{summarize_backup(*journal), backup_files(*journal)};
}

}  // namespace varnwick
