// The export history: one small record per published archive in the folder "export-history" of
// the data directory, written once and never changed or removed. Record names sort in the order
// of creation, so the greatest name is the newest export.
//
// Guarantees of write_export_record: a record appears only complete and flushed, under a name
// no other writer (thread or process) can use, by a rename that never replaces a file; a
// failed write leaves no record behind (a crash may leave a temporary file without extension,
// which the reader skips).
// Guarantees of read_export_history: it never follows a link to a record, never waits on a
// FIFO and never reads more than a record's cap; one bad record only counts as unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/manifest.h"
#include "engine/core/app_error.h"
#include "engine/core/strict_json.h"
#include "engine/export/export_writer.h"

namespace varnwick {

inline constexpr std::string_view kExportHistoryFolder = "export-history";
inline constexpr std::string_view kExportRecordTempPrefix = ".export-record-";
inline constexpr std::uint64_t kMaxExportRecordBytes = 65'536;
inline constexpr std::uint64_t kMaxExportHistoryEntries = 100'000;
// The greatest time a record may carry: 100,000,000 days after 1970.
inline constexpr std::uint64_t kMaxExportRecordMs = 8'640'000'000'000'000;

// One export, fields in the order of the record's JSON keys.
struct ExportRecord {
  std::string destination;  // the published archive's path (ill-formed UTF-8 replaced)
  std::uint64_t created_ms = 0;
  ExportMode mode = ExportMode::full;
  std::string manifest_hash;  // 64 hex digits; written in lower case, read in either
  std::uint64_t archive_bytes = 0;
  std::uint64_t file_count = 0;
  bool operator==(const ExportRecord&) const = default;
};

struct ExportHistoryEntry {
  std::string file_name;  // ill-formed UTF-8 replaced
  ExportRecord record;
  bool operator==(const ExportHistoryEntry&) const = default;
};

struct ExportHistory {
  std::vector<ExportHistoryEntry> entries;  // greatest file name (the newest) first
  std::uint64_t unreadable = 0;             // ".json" entries skipped as unreadable or invalid
};

// The compact JSON object, keys in field order.
Json export_record_to_json(const ExportRecord& record);
// Exactly the six keys, each once; exact unsigned integers; one of the three modes. The hash
// and time limits are the reader's, not the decoder's.
json::Decoded<ExportRecord> decode_export_record(const Json& value);

// "{createdMs:020}-{pid:010}-{sequence:020}.json", 57 characters.
std::string export_record_file_name(std::uint64_t created_ms, std::uint32_t pid, std::uint64_t sequence);

// Writes the record of `archive` exported in `mode` into the history of `data_directory`,
// making the data directory and the history folder when missing (each flushed in its parent).
// Every error is "STORAGE_UNAVAILABLE" / "errors.storage" without context.
Result<ExportRecord> write_export_record(const std::string& data_directory, const WrittenArchive& archive,
                                         ExportMode mode);

// Reads every record of the history of `data_directory`. A missing folder (or data directory)
// is an empty history and is not created. A history that is not a plain folder, cannot be
// listed, holds an entry that cannot be read or more than 100,000 entries fails with
// "STORAGE_UNAVAILABLE" / "errors.storage" without context.
Result<ExportHistory> read_export_history(const std::string& data_directory);

}  // namespace varnwick
