#include "engine/importing/transaction/journal_writer.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/archive/blake3_hash.h"
#include "engine/core/host_path.h"
#include "engine/core/safe_folder.h"
#include "engine/core/strict_json.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

static_assert(kJournalTemporaryRandomChars == kTemporaryRandomChars);

// The text is written piece by piece rather than through json::file_text: a journal of tens of
// thousands of records is written four times an import, and building it as a document first
// took a third of a second and tens of MiB each time. It is the text file_text writes of the same
// members, in the order below.

bool append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return true;
  }
  return json::append_string(out, *text);
}

void append_optional(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    json::append_number(out, *value);
  } else {
    out += "null";
  }
}

bool append_record(std::string& out, const Record& record) {
  out += "{\"path\":";
  if (!json::append_string(out, record.path)) return false;
  out += ",\"before\":";
  if (!append_optional(out, record.before)) return false;
  out += ",\"after\":";
  if (!append_optional(out, record.after)) return false;
  out += ",\"size\":";
  json::append_number(out, record.size);
  out += ",\"originalSize\":";
  append_optional(out, record.original_size);
  out += '}';
  return true;
}

// The members that change while the records stay: the status, in the middle of the text, and
// the end of the text from `backupDeleted` on.
bool append_status(std::string& out, std::string_view status) {
  out += ",\"status\":";
  return json::append_string(out, status);
}

void append_end(std::string& out, bool backup_deleted, bool backup_purged,
                const std::optional<std::uint64_t>& recovered_ms) {
  out += backup_deleted ? ",\"backupDeleted\":true" : ",\"backupDeleted\":false";
  out += backup_purged ? ",\"backupPurged\":true" : ",\"backupPurged\":false";
  out += ",\"recoveredMs\":";
  append_optional(out, recovered_ms);
  out += '}';
}

// The length of those members' text.
std::size_t changing_length(std::string_view status, bool backup_deleted, bool backup_purged,
                            const std::optional<std::uint64_t>& recovered_ms) {
  std::string text;
  if (!append_status(text, status)) return 0;  // the whole text could not be written either
  append_end(text, backup_deleted, backup_purged, recovered_ms);
  return text.size();
}

std::uint64_t largest_size(const Journal& journal, std::size_t text_size) {
  const std::size_t now =
      changing_length(journal.status, journal.backup_deleted, journal.backup_purged, journal.recovered_ms);
  // "false" is longer than "true".
  const std::size_t largest = changing_length(journal_status::rolled_back, false, false, kJournalMaxTimeMs);
  return text_size - now + largest;
}

// Where the records and directories lie in a journal's text: from `begin` to `end`.
struct RecordsSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The records and directories whose text had this digest when they were last checked. A
// transaction writes its journal several times with the same records (only the status and the
// recovery members change), so each later write checks the journal's own members only. The
// text stands for the records exactly: it is their one JSON form.
class CheckedRecords {
 public:
  bool seen(const Blake3Digest& digest) {
    std::lock_guard lock(mutex_);
    return last_ == digest;
  }
  void remember(const Blake3Digest& digest) {
    std::lock_guard lock(mutex_);
    last_ = digest;
  }

 private:
  std::mutex mutex_;
  std::optional<Blake3Digest> last_;
};

CheckedRecords& checked_records() {
  static CheckedRecords checked;
  return checked;
}

Result<std::string> journal_text_with(const Journal& journal, RecordsSpan* span) {
  std::size_t length = journal.root.size() + 256;
  for (const Record& record : journal.records) {
    length += record.path.size() + (record.before ? record.before->size() : 0) +
              (record.after ? record.after->size() : 0) + 120;
  }
  for (const std::string& directory : journal.directories) length += directory.size() + 3;
  std::string out;
  out.reserve(length);
  const auto not_text = [] { return fail("IMPORT_FAILED", "import.io"); };
  out += "{\"version\":";
  json::append_number(out, journal.version);
  out += ",\"id\":";
  if (!json::append_string(out, journal.id)) return not_text();
  out += ",\"createdMs\":";
  json::append_number(out, journal.created_ms);
  out += ",\"root\":";
  if (!json::append_string(out, journal.root)) return not_text();
  out += ",\"archiveHash\":";
  if (!json::append_string(out, journal.archive_hash)) return not_text();
  if (!append_status(out, journal.status)) return not_text();
  if (span != nullptr) span->begin = out.size();
  out += ",\"records\":[";
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    if (i > 0) out += ',';
    if (!append_record(out, journal.records[i])) return not_text();
  }
  out += "],\"directories\":[";
  for (std::size_t i = 0; i < journal.directories.size(); ++i) {
    if (i > 0) out += ',';
    if (!json::append_string(out, journal.directories[i])) return not_text();
  }
  out += ']';
  if (span != nullptr) span->end = out.size();
  out += ",\"kind\":";
  json::append_string(out, journal_kind_text(journal.kind));
  append_end(out, journal.backup_deleted, journal.backup_purged, journal.recovered_ms);
  return out;
}

}  // namespace

Result<std::string> journal_text(const Journal& journal) { return journal_text_with(journal, nullptr); }

Result<std::uint64_t> largest_journal_size(const Journal& journal) {
  auto text = journal_text(journal);
  if (!text) return std::unexpected(text.error());
  return largest_size(journal, text->size());
}

Result<void> write_journal(const std::string& operation_folder, const Journal& journal) {
  auto folder = hold_safe_directory(operation_folder);
  if (!folder) return std::unexpected(folder.error());
  RecordsSpan span;
  auto text = journal_text_with(journal, &span);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kJournalMaxBytes) return fail("IMPORT_FAILED", "import.limit");
  auto existing = platform::stat_at(*folder, kJournalFileName);
  if (!existing) {
    if (existing.error().number != ENOENT) return std::unexpected(import_io_error(existing.error()));
    // Later states only grow the text (status, recovery time): a journal that could be started
    // but not finished would stay pending for good.
    if (largest_size(journal, text->size()) > kJournalMaxBytes) return fail("IMPORT_FAILED", "import.limit");
  }
  // Never write what load_journal would refuse: that journal could not be recovered. The text
  // decodes to `journal` as it stands, so the rules are checked on `journal` itself: its
  // members each time, its records and directories unless the same ones passed just before.
  if (auto valid = check_journal_members(journal, path_last_component(operation_folder)); !valid) {
    return std::unexpected(valid.error());
  }
  Blake3Hasher hasher;
  hasher.update(std::string_view(*text).substr(span.begin, span.end - span.begin));
  const Blake3Digest records = hasher.finalize();
  if (!checked_records().seen(records)) {
    if (auto valid = check_journal_records(journal); !valid) return std::unexpected(valid.error());
    checked_records().remember(records);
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
