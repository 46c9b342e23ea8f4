#include "engine/importing/transaction/journal_writer.h"

#include <cerrno>
#include <utility>

#include "engine/core/host_path.h"
#include "engine/core/safe_folder.h"
#include "engine/core/strict_json.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

static_assert(kJournalTemporaryRandomChars == kTemporaryRandomChars);

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
Json optional_number(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// Member order below is the written order.
Json record_json(const Record& record) {
  Json out = Json::object();
  out["path"] = record.path;
  out["before"] = optional_text(record.before);
  out["after"] = optional_text(record.after);
  out["size"] = record.size;
  out["originalSize"] = optional_number(record.original_size);
  return out;
}

Json journal_json(const Journal& journal) {
  Json records = Json::array();
  records.get_ref<Json::array_t&>().reserve(journal.records.size());
  for (const Record& record : journal.records) records.push_back(record_json(record));
  Json out = Json::object();
  out["version"] = journal.version;
  out["id"] = journal.id;
  out["createdMs"] = journal.created_ms;
  out["root"] = journal.root;
  out["archiveHash"] = journal.archive_hash;
  out["status"] = journal.status;
  out["records"] = std::move(records);
  out["directories"] = journal.directories;
  out["kind"] = journal_kind_text(journal.kind);
  out["backupDeleted"] = journal.backup_deleted;
  out["backupPurged"] = journal.backup_purged;
  out["recoveredMs"] = optional_number(journal.recovered_ms);
  return out;
}

}  // namespace

Result<std::string> journal_text(const Journal& journal) {
  auto text = json::file_text(journal_json(journal));
  if (!text) return fail("IMPORT_FAILED", "import.io");
  return std::move(*text);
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
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  auto text = journal_text(journal);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kJournalMaxBytes) return fail("IMPORT_FAILED", "import.limit");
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
  const platform::DurableEntry content[] = {platform::DurableEntry::open(temporary->fd())};
  if (auto flushed = platform::make_durable(content); !flushed) {
    return std::unexpected(import_io_error(flushed.error()));
  }
  auto persisted = persist_with_retry(std::move(*temporary), kJournalFileName, true, always_ok);
  if (!persisted) return std::unexpected(persisted.error());
  return {};
}

}  // namespace varnwick
