#include "engine/export/export_history.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/preferences.h"
#include "engine/core/utf8_text.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

// Record names of this process: unique with the process id, whatever the clock says.
std::atomic<std::uint64_t> g_record_sequence{0};

bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A dot only at the start (a temporary file) makes no extension.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The record held in `text`, or nothing when it is not one the history may list.
std::optional<ExportRecord> parse_record(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::nullopt;
  auto record = decode_export_record(*document);
  if (!record) return std::nullopt;
  if (record->created_ms > kMaxExportRecordMs || !is_hex_digest(record->manifest_hash)) return std::nullopt;
  return std::move(*record);
}

// The history folder held open, or nothing when there is none to read.
Result<std::optional<platform::DirHandle>> open_history_folder(const std::string& data_directory) {
  const std::string path = join_path(without_trailing_separators(data_directory), kExportHistoryFolder);
  // Only a folder that can be reached at all (a link followed) counts as there.
  if (!platform::realpath(path)) return std::optional<platform::DirHandle>();
  if (!is_plain_directory(path)) return storage_unavailable();
  auto fd = platform::open_directory(path);
  if (!fd) return storage_unavailable();
  return std::optional<platform::DirHandle>(platform::DirHandle(std::move(*fd)));
}

}  // namespace

Json export_record_to_json(const ExportRecord& record) {
  Json out = Json::object();
  out["destination"] = record.destination;
  out["createdMs"] = record.created_ms;
  out["mode"] = std::string(export_mode_text(record.mode));
  out["manifestHash"] = record.manifest_hash;
  out["archiveBytes"] = record.archive_bytes;
  out["fileCount"] = record.file_count;
  return out;
}

json::Decoded<ExportRecord> decode_export_record(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct ExportRecord");
  if (!reader) return std::unexpected(reader.error());
  ExportRecord record;
  auto destination = reader->required("destination", json::as_string);
  if (!destination) return std::unexpected(destination.error());
  record.destination = std::move(*destination);
  auto created = reader->required("createdMs", json::as_u64);
  if (!created) return std::unexpected(created.error());
  record.created_ms = *created;
  auto mode = reader->required("mode", json::enum_of(kExportModes));
  if (!mode) return std::unexpected(mode.error());
  record.mode = *mode;
  auto hash = reader->required("manifestHash", json::as_string);
  if (!hash) return std::unexpected(hash.error());
  record.manifest_hash = std::move(*hash);
  auto bytes = reader->required("archiveBytes", json::as_u64);
  if (!bytes) return std::unexpected(bytes.error());
  record.archive_bytes = *bytes;
  auto count = reader->required("fileCount", json::as_u64);
  if (!count) return std::unexpected(count.error());
  record.file_count = *count;
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return record;
}

std::string export_record_file_name(std::uint64_t created_ms, std::uint32_t pid, std::uint64_t sequence) {
  char name[64];
  std::snprintf(name, sizeof name, "%020llu-%010lu-%020llu.json", static_cast<unsigned long long>(created_ms),
                static_cast<unsigned long>(pid), static_cast<unsigned long long>(sequence));
  return name;
}

Result<ExportRecord> write_export_record(const std::string& data_directory, const WrittenArchive& archive,
                                         ExportMode mode) {
  // Every folder made on the way is flushed in the folder that holds it, the data directory
  // included once the history folder is first made there.
  auto data = hold_data_directory(data_directory);
  if (!data) return storage_unavailable();
  auto history = make_directories_beneath(*data, kExportHistoryFolder);
  if (!history) return storage_unavailable();

  ExportRecord record{.destination = decode_utf8_lossy(archive.path),
                      .created_ms = archive.created_ms,
                      .mode = mode,
                      .manifest_hash = archive.manifest_hash,
                      .archive_bytes = archive.archive_bytes,
                      .file_count = archive.file_count};
  const auto text = json::file_text(export_record_to_json(record));
  if (!text) return storage_unavailable();

  static const TempNames names =
      random_temp_names(std::string(kExportRecordTempPrefix), 6, "", kMixedAlphanumeric);
  auto temp = write_fresh_at(*history, names, *text);
  if (!temp) return storage_unavailable();
  const std::uint64_t sequence = g_record_sequence.fetch_add(1, std::memory_order_relaxed);
  const std::string name = export_record_file_name(record.created_ms, platform::process_id(), sequence);
  if (auto renamed = platform::rename_no_replace_at(*history, *temp, *history, name); !renamed) {
    (void)platform::unlink_at(*history, *temp);
    return storage_unavailable();
  }
  if (auto flushed = platform::make_durable(*history); !flushed) {
    // Not durable is not written: take the name back so the failure leaves no record.
    (void)platform::unlink_at(*history, name);
    return storage_unavailable();
  }
  return record;
}

Result<ExportHistory> read_export_history(const std::string& data_directory) {
  auto folder = open_history_folder(data_directory);
  if (!folder) return std::unexpected(folder.error());
  ExportHistory history;
  if (!*folder) return history;
  const platform::DirHandle& dir = **folder;

  auto reader = platform::DirReader::open(dir);
  if (!reader) return storage_unavailable();
  std::uint64_t seen = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return storage_unavailable();
    if (!*next) break;
    if (++seen > kMaxExportHistoryEntries) return storage_unavailable();
    const std::string& name = (*next)->name;
    if (!has_json_extension(name)) continue;
    // One open that refuses a link, never waits on a FIFO and must show a regular file: no
    // metadata check that another program could overtake before the open.
    auto text = read_file_capped_at(dir, name, kMaxExportRecordBytes);
    std::optional<ExportRecord> record;
    if (text) record = parse_record(*text);
    if (!record) {
      ++history.unreadable;
      continue;
    }
    history.entries.push_back(ExportHistoryEntry{decode_utf8_lossy(name), std::move(*record)});
  }
  std::sort(history.entries.begin(), history.entries.end(),
            [](const ExportHistoryEntry& a, const ExportHistoryEntry& b) { return a.file_name > b.file_name; });
  return history;
}

}  // namespace varnwick
