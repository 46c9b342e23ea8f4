/*
 * Turns the text of `journal.json` into a Journal, and returns one just when the consistency rules
 * hold. load_journal checks the folder and the file, reads the text under a size cap and passes it
 * to parse_journal. There WrittenForm tries a direct single pass first; when that does not count,
 * the strict JSON parser and decode_journal take over, with Members hiding whether a value came as
 * an object or an array. Both routes end in check_journal, where the upper-cased paths gathered by
 * validate_records also serve the nesting check and validate_directories.
 */
#include "engine/importing/transaction/journal_reader.h"

#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/relative_path.h"
#include "engine/core/strict_json.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/transaction/journal_writer.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// The one error for a wrong shape or a broken consistency rule. Errors from the path checks do not
// come through here; validate_records and validate_directories return them unchanged.
std::unexpected<AppError> invalid() { return fail("IMPORT_FAILED", "import.recoveryInvalid"); }

// The members of the journal and of a record, in the order of their array form.
constexpr std::array<std::string_view, 12> kJournalKeys = {
    "version", "id",   "createdMs",     "root",         "archiveHash", "status",
    "records", "directories", "kind", "backupDeleted", "backupPurged", "recoveredMs"};
// An array journal may stop after "directories", leaving off the last four members. In the object
// form this number plays no part: a missing required key shows up when its reader gets nullptr.
constexpr std::size_t kJournalRequired = 8;
// decode_record reads these by position, so a change of order here must be matched by the indexes
// there, and it would also change the meaning of stored array forms.
constexpr std::array<std::string_view, 5> kRecordKeys = {"path", "before", "after", "size",
                                                         "originalSize"};

// One journal or record value given either as an object or as an array of its values.
class Members {
 public:
  // Nothing when the value has neither form, or has a member outside `keys`, or an array of a
  // length outside [required, keys.size()].
  static std::optional<Members> open(const Json& value, std::span<const std::string_view> keys,
                                     std::size_t required) {
    // Only unknown keys are refused here. A missing key is left to the reader of that member,
    // which knows whether it may be absent.
    if (value.is_object()) {
      for (const auto& [key, _] : value.items()) {
        bool known = false;
        for (std::string_view k : keys) known = known || k == key;
        if (!known) return std::nullopt;
      }
      return Members(value, keys);
    }
    // A journal array has 8 to 12 values. decode_record passes 5 as both bounds, so a record array
    // has exactly 5.
    if (value.is_array() && value.size() >= required && value.size() <= keys.size()) {
      return Members(value, keys);
    }
    return std::nullopt;
  }

  // The value at `index` (its key in the object form), or nullptr when absent.
  const Json* get(std::size_t index) const {
    // A short array answers nullptr for the values it leaves off, so they are treated like keys
    // missing from an object.
    if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(std::string(keys_[index]));
    return it == value_->end() ? nullptr : &*it;
  }

 private:
  // Keeps a pointer to the value and a view of the keys, not copies, so both must outlive this
  // object and the pointers that get returns.
  Members(const Json& value, std::span<const std::string_view> keys) : value_(&value), keys_(keys) {}
  const Json* value_;
  std::span<const std::string_view> keys_;
};

// For a required number: absent is refused, and so is what json::as_u64 does not take, such as -1
// or 10.0. `out` is written only on success.
bool read_u64(const Json* value, std::uint64_t& out) {
  if (value == nullptr) return false;
  auto n = json::as_u64(*value);
  if (!n) return false;
  out = *n;
  return true;
}

bool read_text(const Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Absent or null is none; anything else must be a string.
bool read_optional_text(const Json* value, std::optional<std::string>& out) {
  // Leaves `out` as it was, which is none because the callers pass a member of a newly made
  // Record.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Reads into a local first, so `out` does not become present when the number is refused.
bool read_optional_u64(const Json* value, std::optional<std::uint64_t>& out) {
  if (value == nullptr || value->is_null()) return true;
  std::uint64_t n = 0;
  if (!read_u64(value, n)) return false;
  out = n;
  return true;
}

// Absent is false; null is refused like any other non-boolean.
bool read_flag(const Json* value, bool& out) {
  // Success without a write: the flag keeps the default from the struct, which is false.
  if (value == nullptr) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

// The match is exact, so "Restore" gives none. Both the full decoding and WrittenForm use this,
// which keeps their answers on the kind alike.
std::optional<JournalKind> kind_from_name(std::string_view name) {
  if (name == "import") return JournalKind::import;
  if (name == "restore") return JournalKind::restore;
  return std::nullopt;
}

// "import" or "restore", or the same as an object with that one key and a null value.
bool read_kind(const Json* value, JournalKind& out) {
  // An absent kind keeps the default, import. A kind that is present but null fits neither form
  // below and is refused.
  if (value == nullptr) return true;
  std::optional<JournalKind> kind;
  if (value->is_string()) {
    kind = kind_from_name(value->get_ref<const std::string&>());
  } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
    kind = kind_from_name(value->begin().key());
  }
  if (!kind) return false;
  out = *kind;
  return true;
}

// Checks shape and number range only. An object may omit "before", "after" and "originalSize";
// whether that combination makes sense is for validate_records.
std::optional<Record> decode_record(const Json& value) {
  auto members = Members::open(value, kRecordKeys, kRecordKeys.size());
  if (!members) return std::nullopt;
  Record record;
  if (!read_text(members->get(0), record.path)) return std::nullopt;
  if (!read_optional_text(members->get(1), record.before)) return std::nullopt;
  if (!read_optional_text(members->get(2), record.after)) return std::nullopt;
  if (!read_u64(members->get(3), record.size)) return std::nullopt;
  if (!read_optional_u64(members->get(4), record.original_size)) return std::nullopt;
  return record;
}

// Decodes the shape and applies none of the consistency rules, so its result must go through
// check_journal before use.
std::optional<Journal> decode_journal(const Json& value) {
  auto members = Members::open(value, kJournalKeys, kJournalRequired);
  if (!members) return std::nullopt;
  Journal journal;
  std::uint64_t version = 0;
  // The range is checked before the cast because narrowing would hide a wrong version: 4294967297
  // cut to 32 bits is 1, which check_journal_members accepts.
  if (!read_u64(members->get(0), version) || version > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  journal.version = static_cast<std::uint32_t>(version);
  if (!read_text(members->get(1), journal.id)) return std::nullopt;
  if (!read_u64(members->get(2), journal.created_ms)) return std::nullopt;
  if (!read_text(members->get(3), journal.root)) return std::nullopt;
  if (!read_text(members->get(4), journal.archive_hash)) return std::nullopt;
  if (!read_text(members->get(5), journal.status)) return std::nullopt;

  const Json* records = members->get(6);
  if (records == nullptr || !records->is_array()) return std::nullopt;
  journal.records.reserve(records->size());
  for (const Json& item : *records) {
    auto record = decode_record(item);
    if (!record) return std::nullopt;
    journal.records.push_back(std::move(*record));
  }

  const Json* directories = members->get(7);
  if (directories == nullptr || !directories->is_array()) return std::nullopt;
  for (const Json& item : *directories) {
    std::string entry;
    if (!read_text(&item, entry)) return std::nullopt;
    journal.directories.push_back(std::move(entry));
  }

  if (!read_kind(members->get(8), journal.kind)) return std::nullopt;
  if (!read_flag(members->get(9), journal.backup_deleted)) return std::nullopt;
  if (!read_flag(members->get(10), journal.backup_purged)) return std::nullopt;
  if (!read_optional_u64(members->get(11), journal.recovered_ms)) return std::nullopt;
  return journal;
}

// Exactly 64 characters, digits or lower-case a to f. Upper case is refused, so a digest has one
// spelling and can be compared as text.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_optional_digest(const std::optional<std::string>& text) { return !text || is_digest(*text); }

bool is_known_status(std::string_view status) {
  using namespace journal_status;
  return status == preparing || status == ready || status == committing || status == complete ||
         status == rolled_back;
}

// Besides checking, this fills `upper_paths` with the upper-cased path of each record.
// check_journal_records needs the full set afterwards, so it is complete only when this succeeds.
Result<void> validate_records(const Journal& journal, std::set<std::string>& upper_paths) {
  std::uint64_t total = 0;
  auto add = [&total](std::uint64_t n) {
    // Compares with the room left instead of adding first, so the sum cannot wrap. `total` stays
    // at or below the limit, which keeps the subtraction from wrapping too: with the limit
    // reached, the room is 0 and n = 1 is refused.
    if (n > kJournalMaxTotalSize - total) return false;
    total += n;
    return true;
  };
  for (const Record& record : journal.records) {
    if (auto valid = validate_relative_file_path(record.path); !valid) return valid;
    if (!is_optional_digest(record.after)) return invalid();
    // No `after` means the file is deleted: nothing is written, so the size must be 0, and there
    // must have been a file to delete.
    if (!record.after) {
      if (record.size != 0 || !record.before) return invalid();
    } else if (record.size > kJournalMaxFileSize) {
      return invalid();
    }
    if (record.original_size && *record.original_size > kJournalMaxFileSize) return invalid();
    if (!is_optional_digest(record.before)) return invalid();
    // The old digest and the old size are both known or both absent.
    if (record.before.has_value() != record.original_size.has_value()) return invalid();
    // insert reports false for a path already there. "WTF/Config.wtf" and "WTF/CONFIG.WTF" both
    // become "WTF/CONFIG.WTF", so they count as one file listed twice.
    if (!upper_paths.insert(to_upper_full(record.path)).second) return invalid();
    // New and original sizes draw on the same total. Eight records with 8 GiB each way use 16 x 8
    // = 128 GiB, the whole allowance.
    if (!add(record.size)) return invalid();
    if (record.original_size && !add(*record.original_size)) return invalid();
  }
  return {};
}

// Needs `upper_paths` complete, since a directory is accepted only when some record lies below it.
Result<void> validate_directories(const Journal& journal, const std::set<std::string>& upper_paths) {
  std::set<std::string> seen;
  for (const std::string& entry : journal.directories) {
    if (auto valid = validate_relative_path(entry); !valid) return valid;
    // The tops of the game trees may not be listed as folders the transaction may create.
    if (entry == "WTF" || entry == "Interface/AddOns") return invalid();
    std::string upper = to_upper_full(entry);
    if (!seen.insert(upper).second) return invalid();
    // The slash makes the match end at a whole folder name. Without it "WTF/ACCOUNT/NE" would
    // match the record "WTF/ACCOUNT/NEW/X.LUA".
    upper += '/';
    // In sorted order the first path not less than the prefix starts with it if any path does, so
    // one lookup decides. For "WTF/ACCOUNT/NEW/" it finds "WTF/ACCOUNT/NEW/X.LUA".
    auto it = upper_paths.lower_bound(upper);
    if (it == upper_paths.end() || !it->starts_with(upper)) return invalid();
  }
  return {};
}

// Reads a journal in the one form the journal writer gives it (journal_text): its members in
// their order, no white space, strings without escapes, numbers in plain decimal. Nothing when
// the text is in any other form; the caller then decodes it in full. Only a text that
// journal_text gives back byte for byte from what this read counts (parse_journal), so the
// answer is the journal the full decoding would give.
class WrittenForm {
 public:
  // Holds a view, so the text must outlive this object. The strings in the journal it returns are
  // copies.
  explicit WrittenForm(std::string_view text) : text_(text) {}

  std::optional<Journal> journal() {
    Journal journal;
    std::uint64_t version = 0;
    if (!literal("{\"version\":") || !number(version) || version > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    journal.version = static_cast<std::uint32_t>(version);
    if (!literal(",\"id\":") || !string(journal.id)) return std::nullopt;
    if (!literal(",\"createdMs\":") || !number(journal.created_ms)) return std::nullopt;
    if (!literal(",\"root\":") || !string(journal.root)) return std::nullopt;
    if (!literal(",\"archiveHash\":") || !string(journal.archive_hash)) return std::nullopt;
    if (!literal(",\"status\":") || !string(journal.status)) return std::nullopt;
    if (!literal(",\"records\":[")) return std::nullopt;
    // An immediate "]" is an empty list. Otherwise a comma demands another record, so a trailing
    // comma fails at the next `{"path":`.
    if (!literal("]")) {
      do {
        Record record;
        if (!literal("{\"path\":") || !string(record.path)) return std::nullopt;
        if (!literal(",\"before\":") || !optional_string(record.before)) return std::nullopt;
        if (!literal(",\"after\":") || !optional_string(record.after)) return std::nullopt;
        if (!literal(",\"size\":") || !number(record.size)) return std::nullopt;
        if (!literal(",\"originalSize\":") || !optional_number(record.original_size) || !literal("}")) {
          return std::nullopt;
        }
        journal.records.push_back(std::move(record));
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal(",\"directories\":[")) return std::nullopt;
    if (!literal("]")) {
      do {
        std::string directory;
        if (!string(directory)) return std::nullopt;
        journal.directories.push_back(std::move(directory));
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    std::string kind;
    if (!literal(",\"kind\":") || !string(kind)) return std::nullopt;
    auto known = kind_from_name(kind);
    if (!known) return std::nullopt;
    journal.kind = *known;
    if (!literal(",\"backupDeleted\":") || !flag(journal.backup_deleted)) return std::nullopt;
    if (!literal(",\"backupPurged\":") || !flag(journal.backup_purged)) return std::nullopt;
    if (!literal(",\"recoveredMs\":") || !optional_number(journal.recovered_ms) || !literal("}")) return std::nullopt;
    // Text left after the closing brace, even a newline, means this is not the written form.
    if (at_ != text_.size()) return std::nullopt;
    return journal;
  }

 private:
  // Moves on only after a match, so a failed try can be followed by another at the same place, as
  // optional_string does with null. `at_` never passes the end, and a rest that is too short
  // simply compares unequal.
  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    std::size_t end = at_ + 1;
    while (end < text_.size() && text_[end] != '"' && text_[end] != '\\') ++end;
    // Stopping at a backslash or the end of the text gives up. Other bytes are taken as they are,
    // control characters included; the comparison in parse_journal settles whether the writer
    // would have put them so.
    if (end == text_.size() || text_[end] != '"') return false;
    out.assign(text_.substr(at_ + 1, end - at_ - 1));
    at_ = end + 1;
    return true;
  }
  bool optional_string(std::optional<std::string>& out) {
    // A bare null has no quote, so it cannot be confused with the string "null".
    if (literal("null")) return true;
    return string(out.emplace());
  }
  bool number(std::uint64_t& out) {
    std::uint64_t value = 0;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
      // and gives the largest 64-bit value, while 6 lowers the bound to 1844674407370955160 and is
      // refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    out = value;
    // At least one digit is needed. A leading zero passes here, but "03" is read as 3, and the
    // comparison in parse_journal then finds the text different.
    return at_ > start;
  }
  bool optional_number(std::optional<std::uint64_t>& out) {
    if (literal("null")) return true;
    return number(out.emplace());
  }
  bool flag(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

Result<void> check_journal(const Journal& journal, std::string_view folder_name) {
  // The members go first, so the limit on the number of records is applied before the records are
  // walked. check_journal_records by itself does not apply it.
  if (auto valid = check_journal_members(journal, folder_name); !valid) return valid;
  return check_journal_records(journal);
}

Result<void> check_journal_members(const Journal& journal, std::string_view folder_name) {
  if (journal.version != 1) return invalid();
  if (journal.created_ms > kJournalMaxTimeMs) return invalid();
  if (journal.recovered_ms && *journal.recovered_ms > kJournalMaxTimeMs) return invalid();
  // Together with the status rule below, this lets a purged backup appear only in a journal that
  // is complete or rolled back.
  if (journal.backup_purged && !journal.backup_deleted) return invalid();
  if (journal.recovered_ms && journal.status != journal_status::rolled_back) return invalid();
  if (journal.backup_deleted && journal.status != journal_status::complete &&
      journal.status != journal_status::rolled_back) {
    return invalid();
  }
  if (journal.root.empty() || journal.root.front() != '/') return invalid();
  if (journal.records.size() > kJournalMaxRecords) return invalid();
  if (!is_digest(journal.archive_hash)) return invalid();
  // The id must equal the folder name byte for byte, so a journal copied into another operation's
  // folder is refused.
  if (!is_valid_utf8(folder_name) || folder_name != journal.id) return invalid();
  if (!is_known_status(journal.status)) return invalid();
  return {};
}

Result<void> check_journal_records(const Journal& journal) {
  std::set<std::string> upper_paths;
  if (auto valid = validate_records(journal, upper_paths); !valid) return valid;
  // No record inside another: no proper "/"-prefix of a record path is itself a record.
  const std::unordered_set<std::string_view> upper_set(upper_paths.begin(), upper_paths.end());
  // Looks up each part before a slash instead of comparing paths in pairs. For
  // "WTF/CONFIG.WTF/Y.LUA" these are "WTF" and "WTF/CONFIG.WTF"; if the second is a record, a file
  // would have to be a folder as well. The views point into `upper_paths`, which must stay
  // unchanged meanwhile.
  for (std::string_view path : upper_set) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (upper_set.contains(path.substr(0, slash))) return invalid();
    }
  }
  return validate_directories(journal, upper_paths);
}

Result<Journal> parse_journal(std::string_view text, std::string_view folder_name) {
  // The form this program writes is read directly, without a document of the whole text; it
  // counts only when it is exactly the text the writer gives for what was read, which decodes to
  // the same journal. Every rule below is checked all the same.
  if (std::optional<Journal> written = WrittenForm(text).journal()) {
    auto again = journal_text(*written);
    // Equality proves the direct read lost nothing. If the writer fails or its text differs, as
    // with a size of "03", the text is not refused but goes to the full decoding.
    if (again && *again == text) {
      if (auto valid = check_journal(*written, folder_name); !valid) return std::unexpected(valid.error());
      return std::move(*written);
    }
  }
  auto parsed = json::parse_strict(text);
  // The parser's own error is dropped: a syntax error and a wrong shape look the same to the
  // caller.
  if (!parsed) return invalid();
  auto journal = decode_journal(*parsed);
  if (!journal) return invalid();
  if (auto valid = check_journal(*journal, folder_name); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*journal);
}

Result<Journal> load_journal(const std::string& operation_folder) {
  if (auto safe = ensure_safe_path(operation_folder); !safe) return std::unexpected(safe.error());
  const std::string path = join_path(operation_folder, kJournalFileName);
  // lstat describes a link itself and not its target, so a linked journal fails the check for a
  // regular file. A fifo is refused here too, before an open that could block.
  auto info = platform::lstat(path);
  if (!info) return std::unexpected(import_io_error(info.error()));
  if (info->kind != platform::FileKind::regular || info->size > kJournalMaxBytes) return invalid();
  // The cap is applied again while reading because the file may have been replaced or grown since
  // lstat.
  auto text = read_file_capped(path, kJournalMaxBytes);
  if (!text) {
    // A file that changed kind or size after lstat gets the same answer as one found so by the
    // check above. Missing files and read errors keep their system error.
    switch (text.error().kind) {
      case ReadFailure::not_regular:
      case ReadFailure::too_large:
        return invalid();
      case ReadFailure::missing:
      case ReadFailure::io:
        return std::unexpected(import_io_error(text.error().os));
    }
  }
  return parse_journal(*text, path_last_component(operation_folder));
}

}  // namespace varnwick
