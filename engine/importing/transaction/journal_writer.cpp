#include "engine/importing/transaction/journal_writer.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/core/host_path.h"
#include "engine/core/safe_folder.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/transaction/journal_reader.h"
#include "engine/importing/transaction/verified_copy.h"
#include "engine/platform/dir_handle.h"

namespace varnwick {

namespace {

static_assert(kJournalTemporaryRandomChars == kTemporaryRandomChars);

// The journal can reach 32 MiB, and it is written at every change of state: it is put
// together directly rather than through a document tree.
class JsonText {
 public:
  explicit JsonText(std::size_t reserve) { out_.reserve(reserve); }

  void raw(std::string_view text) { out_.append(text); }
  void key(std::string_view name) {
    if (out_.back() != '{') out_.push_back(',');
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  void number(std::uint64_t value) { out_.append(std::to_string(value)); }
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  // False when `text` is not UTF-8, which JSON cannot carry.
  bool string(std::string_view text) {
    if (!is_valid_utf8(text)) return false;
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c != '"' && c != '\\' && c >= 0x20) continue;
      out_.append(text.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: out_.append(fmt::format("\\u{:04x}", c)); break;
      }
    }
    out_.append(text.substr(run));
    out_.push_back('"');
    return true;
  }
  bool optional_string(const std::optional<std::string>& text) {
    if (!text) {
      out_.append("null");
      return true;
    }
    return string(*text);
  }
  void optional_number(const std::optional<std::uint64_t>& value) {
    if (value) {
      number(*value);
    } else {
      out_.append("null");
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

bool append_record(JsonText& out, const Record& record) {
  out.raw("{");
  out.key("path");
  if (!out.string(record.path)) return false;
  out.key("before");
  if (!out.optional_string(record.before)) return false;
  out.key("after");
  if (!out.optional_string(record.after)) return false;
  out.key("size");
  out.number(record.size);
  out.key("originalSize");
  out.optional_number(record.original_size);
  out.raw("}");
  return true;
}

bool append_journal(JsonText& out, const Journal& journal) {
  out.raw("{");
  out.key("version");
  out.number(journal.version);
  out.key("id");
  if (!out.string(journal.id)) return false;
  out.key("createdMs");
  out.number(journal.created_ms);
  out.key("root");
  if (!out.string(journal.root)) return false;
  out.key("archiveHash");
  if (!out.string(journal.archive_hash)) return false;
  out.key("status");
  if (!out.string(journal.status)) return false;
  out.key("records");
  out.raw("[");
  for (std::size_t i = 0; i < journal.records.size(); ++i) {
    if (i > 0) out.raw(",");
    if (!append_record(out, journal.records[i])) return false;
  }
  out.raw("]");
  out.key("directories");
  out.raw("[");
  for (std::size_t i = 0; i < journal.directories.size(); ++i) {
    if (i > 0) out.raw(",");
    if (!out.string(journal.directories[i])) return false;
  }
  out.raw("]");
  out.key("kind");
  out.raw(journal.kind == JournalKind::restore ? "\"restore\"" : "\"import\"");
  out.key("backupDeleted");
  out.boolean(journal.backup_deleted);
  out.key("backupPurged");
  out.boolean(journal.backup_purged);
  out.key("recoveredMs");
  out.optional_number(journal.recovered_ms);
  out.raw("}");
  return true;
}

}  // namespace

Result<std::string> journal_text(const Journal& journal) {
  std::size_t estimate = 512 + journal.root.size();
  for (const Record& record : journal.records) estimate += 200 + record.path.size();
  for (const std::string& entry : journal.directories) estimate += 3 + entry.size();
  JsonText out(estimate);
  if (!append_journal(out, journal)) return fail("IMPORT_FAILED", "import.io");
  return out.take();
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
