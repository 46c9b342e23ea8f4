// What the backup workshop tells about a data directory: one summary per transaction journal of
// the operation area, the files of one backup, and the history that joins the exports with the
// imports, restores, recoveries and the sets of backup copies they left. Everything here only
// reads, takes no lock and relies on journals being replaced by a single rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/export/export_history.h"
#include "engine/importing/pending_operations.h"
#include "engine/importing/transaction/journal.h"

namespace varnwick {

// One journal as the Backups view lists it.
struct BackupSummary {
  std::string id;
  std::string root;
  std::uint64_t created_ms = 0;
  JournalKind kind = JournalKind::import;
  JournalStatus status;
  std::uint64_t file_count = 0;      // records
  std::uint64_t original_count = 0;  // records with a `before` digest, each with a backup copy
  bool deleted = false;              // the journal's backupPurged
  bool deletion_pending = false;     // backupDeleted and not backupPurged
  std::optional<std::uint64_t> recovered_ms;
  bool operator==(const BackupSummary&) const = default;
};

// One record of a backup: none for hash and size when the file did not exist before.
struct BackupFile {
  std::string path;
  std::optional<std::string> hash;
  std::optional<std::uint64_t> size;
  bool operator==(const BackupFile&) const = default;
};

struct BackupDetail {
  BackupSummary summary;
  std::vector<BackupFile> files;  // in record order
};

namespace history_kind {
inline constexpr std::string_view export_archive = "export";
inline constexpr std::string_view import_archive = "import";
inline constexpr std::string_view restore = "restore";
inline constexpr std::string_view backup = "backup";
}  // namespace history_kind

struct HistoryEntry {
  std::string id;         // unique within one history
  std::string_view kind;  // one of history_kind
  std::string path;       // the archive of an export, else the installation root
  std::uint64_t created_ms = 0;
  std::uint64_t files = 0;
  std::string status;     // "complete", a journal status, "deleting" or "deleted"
  std::optional<std::string> backup_id;  // the journal the entry comes from; none for exports
  bool operator==(const HistoryEntry&) const = default;
};

struct OperationHistory {
  std::vector<HistoryEntry> entries;    // newest first, equal times by id descending
  std::vector<BackupSummary> backups;   // newest first, equal times in listing order
  std::uint64_t unreadable = 0;         // journals and export records that could not be read
};

BackupSummary summarize_backup(const Journal& journal);
BackupSummary summarize_backup(const OperationFacts& facts);
std::vector<BackupFile> backup_files(const Journal& journal);

// The summary of every journal of the area of `data_directory`, newest first (a stable sort,
// so equal times keep the listing's order), and how many items of the area did not load as a
// journal. No area: nothing, nothing counted. `operation.lock` and folders that never started
// are passed over without being counted. Fails as a whole: the area's attributes unreadable
// (other than missing), its listing failing or an item it reports as an error:
// import_io_error; the area or a folder above it not a plain folder: ensure_safe_path's error;
// more than 100000 items: "IMPORT_FAILED" / "import.limit".
struct BackupSummaries {
  std::vector<BackupSummary> summaries;
  std::uint64_t unreadable = 0;
};
Result<BackupSummaries> read_backup_summaries(const std::string& data_directory);

// The history lines of the export history and of the summaries (already sorted newest first),
// sorted by time, newest first, and equal times by id, descending, byte by byte. Per summary:
// its journal line; a "recovery-" line when it was recovered; a "copy-" line when it kept
// originals or completed.
std::vector<HistoryEntry> history_entries(const std::vector<ExportHistoryEntry>& exports,
                                          const std::vector<BackupSummary>& summaries);

// The whole history of `data_directory`: read_backup_summaries' errors end it; an export
// history that cannot be read only counts as one unreadable item.
Result<OperationHistory> read_operation_history(const std::string& data_directory);

// The summary and files of the journal `id`: operation_dir's and load_journal's errors.
Result<BackupDetail> read_backup_detail(const std::string& data_directory, std::string_view id);

}  // namespace varnwick
