#include "engine/importing/transaction/journal_writer.h"

#include <cerrno>
#include <utility>

#include "engine/core/path_rules.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

static_assert(kJournalTemporaryRandomChars == kTemporaryRandomChars);

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_number(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json record_json(const Record& record) {
  Json value = Json::object();
  value["path"] = record.path;
  value["before"] = optional_text(record.before);
  value["after"] = optional_text(record.after);
  value["size"] = record.size;
  value["originalSize"] = optional_number(record.original_size);
  return value;
}

}  // namespace

Result<std::string> journal_text(const Journal& journal) {
  Json value = Json::object();
  value["version"] = journal.version;
  value["id"] = journal.id;
  value["createdMs"] = journal.created_ms;
  value["root"] = journal.root;
  value["archiveHash"] = journal.archive_hash;
  value["status"] = journal.status;
  Json records = Json::array();
  for (const Record& record : journal.records) records.push_back(record_json(record));
  value["records"] = std::move(records);
  value["directories"] = journal.directories;
  value["kind"] = journal.kind == JournalKind::restore ? "restore" : "import";
  value["backupDeleted"] = journal.backup_deleted;
  value["backupPurged"] = journal.backup_purged;
  value["recoveredMs"] = optional_number(journal.recovered_ms);
  try {
    return value.dump();
  } catch (const Json::type_error&) {
    // Text that is not UTF-8 has no JSON form.
    return fail("IMPORT_FAILED", "import.io");
  }
}

Result<std::uint64_t> largest_journal_size(const Journal& journal) {
  Journal largest = journal;
  largest.status = std::string(journal_status::rolled_back);
  largest.recovered_ms = kJournalMaxTimeMs;
  largest.backup_deleted = false;  // "false" is longer than "true"
  largest.backup_purged = false;
  auto text = journal_text(largest);
  if (!text) return std::unexpected(text.error());
  return text->size();
}

Result<void> write_journal(const std::string& operation_folder, const Journal& journal) {
  if (auto safe = ensure_safe_path(operation_folder); !safe) return std::unexpected(safe.error());
  auto text = journal_text(journal);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kJournalMaxBytes) return fail("IMPORT_FAILED", "import.limit");

  auto folder = platform::pin_directory(operation_folder);
  if (!folder) {
    if (folder.error().number == platform::kLinkOnTheWay) return fail("IMPORT_FAILED", "import.unsafePath");
    return std::unexpected(import_io_error(folder.error()));
  }
  auto existing = platform::stat_at(*folder, kJournalFileName);
  if (!existing) {
    if (existing.error().number != ENOENT) return std::unexpected(import_io_error(existing.error()));
    // Later states only grow the text (status, recovery time): a journal that could be started
    // but not finished would stay pending for good.
    auto largest = largest_journal_size(journal);
    if (!largest) return std::unexpected(largest.error());
    if (*largest > kJournalMaxBytes) return fail("IMPORT_FAILED", "import.limit");
  }
  // Never write what load_journal would refuse: that journal could not be recovered.
  if (auto parsed = parse_journal(*text, path_last_component(operation_folder)); !parsed) {
    return std::unexpected(parsed.error());
  }

  auto temporary = TemporaryFile::create(*folder, kJournalTemporaryPrefix, 0600);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto written = platform::write_all(temporary->fd(), *text); !written) {
    return std::unexpected(import_io_error(written.error()));
  }
  if (auto flushed = platform::fsync(temporary->fd()); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  auto persisted = persist_with_retry(std::move(*temporary), kJournalFileName, true, always_ok);
  if (!persisted) return std::unexpected(persisted.error());
  return {};
}

}  // namespace varnwick
