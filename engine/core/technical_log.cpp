/*
 * Keeps a capped list of finished operations and the chosen log level as two JSON files in the
 * data directory. The writing calls first take the exclusive lock through lock_technical_log and
 * then work through the directory handle it holds. append_technical_log loads the whole list,
 * drops the oldest entries, adds one and replaces the file. Loading takes no lock: a missing file
 * gives an empty optional, and content that cannot be read or decoded gives storage_unavailable().
 * read_technical_log_view filters what it returns but leaves the file as it is.
 */
#include "engine/core/technical_log.h"

#include <array>
#include <cerrno>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/safe_folder.h"
#include "engine/core/strict_json.h"

namespace varnwick {

namespace {

// These texts are what the log file holds, so a changed text makes logs with the old one fail to
// load. A kind without a row is written as an empty text, which decode_event then refuses, and
// that fails the whole log. The array size has to be raised with each new row.
constexpr std::array<std::pair<std::string_view, OperationKind>, 11> kKindTexts = {{
    {"scan", OperationKind::scan},
    {"export", OperationKind::export_archive},
    {"export_plan", OperationKind::export_plan},
    {"import", OperationKind::import_archive},
    {"import_plan", OperationKind::import_plan},
    {"recover", OperationKind::recover},
    {"compare", OperationKind::compare},
    {"verify", OperationKind::verify},
    {"restore_plan", OperationKind::restore_plan},
    {"restore", OperationKind::restore},
    {"delete_backup", OperationKind::delete_backup},
}};

constexpr std::array<std::pair<std::string_view, OperationOutcome>, 3> kOutcomeTexts = {{
    {"succeeded", OperationOutcome::succeeded},
    {"failed", OperationOutcome::failed},
    {"cancelled", OperationOutcome::cancelled},
}};

// Shared by log_level_texts, which hands the rows out in this order, and by the level file, which
// stores one of the texts as a JSON string.
constexpr std::array<std::pair<std::string_view, LogLevel>, 4> kLevelTexts = {{
    {"off", LogLevel::off},
    {"errors", LogLevel::errors},
    {"standard", LogLevel::standard},
    {"detailed", LogLevel::detailed},
}};

// Gives an empty view for a value that has no row. The view points at a string literal, so it
// stays valid after the call.
template <typename E, std::size_t N>
std::string_view text_of(const std::array<std::pair<std::string_view, E>, N>& table, E value) {
  for (const auto& [text, v] : table) {
    if (v == value) return text;
  }
  return {};
}

// Reads back what event_to_json writes, and the two must change together: a member written there
// but not asked for here makes finish refuse the entry. The first problem found ends the decoding.
json::Decoded<Event> decode_event(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Event");
  if (!reader) return std::unexpected(reader.error());
  Event event;

  auto created_ms = reader->required("createdMs", json::as_u64);
  if (!created_ms) return std::unexpected(created_ms.error());
  event.created_ms = *created_ms;

  auto kind = reader->required("operation", json::enum_of(kKindTexts));
  if (!kind) return std::unexpected(kind.error());
  event.operation = *kind;

  auto outcome = reader->required("outcome", json::enum_of(kOutcomeTexts));
  if (!outcome) return std::unexpected(outcome.error());
  event.outcome = *outcome;

  // Both null and an absent member leave the duration empty; a value of the wrong type is an
  // error.
  auto duration = reader->optional("durationMs", json::as_u64);
  if (!duration) return std::unexpected(duration.error());
  event.duration_ms = *duration;

  auto code = reader->optional("code", json::as_string);
  if (!code) return std::unexpected(code.error());
  event.code = std::move(*code);
  // This has to follow the last member read, since it refuses the members not asked for by then.
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return event;
}

// Reads one of the two log files whole: nothing when missing, an error for anything that is
// not a regular file within the cap (a link, folder or FIFO is never followed or waited on).
Result<std::optional<Json>> load_document(const platform::DirHandle& data_dir, const char* name) {
  auto text = read_file_capped_at(data_dir, name, kTechnicalLogReadCap);
  if (!text) {
    // Only a missing file counts as "nothing stored yet". Treating other failures the same way
    // would let the next append replace a log that could not be read.
    if (text.error().kind == ReadFailure::missing) return std::optional<Json>();
    return storage_unavailable();
  }
  auto document = json::parse_strict(*text);
  if (!document) return storage_unavailable();
  return std::optional<Json>(std::move(*document));
}

// A folder given by path for the loaders: one that is not there holds no file either.
template <typename T>
Result<std::optional<T>> load_by_path(const std::string& data_dir,
                                      Result<std::optional<T>> (*load)(const platform::DirHandle&)) {
  auto dir = platform::pin_directory(data_dir);
  if (!dir) {
    // Other failures, such as a folder that may not be opened, are errors and not an empty log.
    if (dir.error().number == ENOENT) return std::optional<T>();
    return storage_unavailable();
  }
  return load(*dir);
}

// The data directory held from its check (ensure_safe_path's errors pass through), then the
// lock when the command writes.
Result<TechnicalLogLock> lock_in(platform::DirHandle dir) {
  // A metadata read that fails is left to the open below to report.
  if (auto info = platform::stat_at(dir, kTechnicalLogLockName)) {
    if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
      return storage_unavailable();
    }
  }
  auto fd = platform::open_lock_file_at(dir, kTechnicalLogLockName);
  if (!fd) return storage_unavailable();
  if (auto locked = platform::lock_exclusive(fd->get()); !locked) return storage_unavailable();
  // The lock object takes over both the directory and the open lock file. Callers keep it alive
  // until their last file step, and use its directory so that the path is not looked up a second
  // time.
  return TechnicalLogLock(std::move(dir), std::move(*fd));
}

Json log_json(const std::vector<Event>& entries) {
  Json array = Json::array();
  for (const Event& event : entries) array.push_back(event_to_json(event));
  return array;
}

}  // namespace

std::string_view to_text(OperationKind kind) { return text_of(kKindTexts, kind); }
std::string_view to_text(OperationOutcome outcome) { return text_of(kOutcomeTexts, outcome); }
std::string_view to_text(LogLevel level) { return text_of(kLevelTexts, level); }

std::span<const std::pair<std::string_view, LogLevel>> log_level_texts() { return kLevelTexts; }

// An exact match: "off" is found, while "Off" and an empty text give nothing.
std::optional<LogLevel> log_level_from_text(std::string_view text) {
  for (const auto& [name, level] : kLevelTexts) {
    if (name == text) return level;
  }
  return std::nullopt;
}

// The five members are always written, with null for an empty duration or code, which decode_event
// reads back as empty.
Json event_to_json(const Event& event) {
  Json out = Json::object();
  out["createdMs"] = event.created_ms;
  out["operation"] = std::string(to_text(event.operation));
  out["outcome"] = std::string(to_text(event.outcome));
  out["durationMs"] = event.duration_ms ? Json(*event.duration_ms) : Json(nullptr);
  out["code"] = event.code ? Json(*event.code) : Json(nullptr);
  return out;
}

// Lets through 1 to 64 characters of A-Z, 0-9 and underscore. READ_FAILED is kept; "read failed"
// or a 65-character code is dropped whole, not shortened. The result is a copy, so it does not
// depend on the caller's view.
std::optional<std::string> check_log_code(std::optional<std::string_view> code) {
  if (!code || code->empty() || code->size() > 64) return std::nullopt;
  for (char c : *code) {
    // Bytes from 0x80 up fail these comparisons whether char is signed or not, so text outside
    // ASCII is refused.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(*code);
}

Result<TechnicalLogLock> lock_technical_log(const std::string& data_dir) {
  auto dir = hold_safe_directory(data_dir);
  if (!dir) return std::unexpected(dir.error());
  return lock_in(std::move(*dir));
}

Result<std::optional<std::vector<Event>>> load_technical_log(const std::string& data_dir) {
  // The parameter type of load_by_path picks the overload taking a DirHandle, so this does not
  // call itself.
  return load_by_path<std::vector<Event>>(data_dir, load_technical_log);
}

Result<std::optional<LogLevel>> load_log_level(const std::string& data_dir) {
  return load_by_path<LogLevel>(data_dir, load_log_level);
}

Result<std::optional<std::vector<Event>>> load_technical_log(const platform::DirHandle& data_dir) {
  auto document = load_document(data_dir, kTechnicalLogFileName);
  if (!document) return std::unexpected(document.error());
  // Two layers: the Result succeeded, and the optional inside is empty because there is no file.
  if (!*document) return std::optional<std::vector<Event>>();
  const Json& array = **document;
  if (!array.is_array()) return storage_unavailable();
  std::vector<Event> entries;
  entries.reserve(array.size());
  for (const Json& item : array) {
    auto event = decode_event(item);
    // One bad entry fails the whole load. Skipping it would make the next append write the list
    // back without it.
    if (!event) return storage_unavailable();
    entries.push_back(std::move(*event));
  }
  return std::optional<std::vector<Event>>(std::move(entries));
}

Result<std::optional<LogLevel>> load_log_level(const platform::DirHandle& data_dir) {
  auto document = load_document(data_dir, kLogLevelFileName);
  if (!document) return std::unexpected(document.error());
  if (!*document) return std::optional<LogLevel>();
  const Json& value = **document;
  // This check has to come before get_ref, which can give a string reference only for a string
  // value.
  if (!value.is_string()) return storage_unavailable();
  auto level = log_level_from_text(value.get_ref<const std::string&>());
  if (!level) return storage_unavailable();
  return std::optional<LogLevel>(*level);
}

// Replaces the whole log and neither locks nor trims; append_technical_log holds the lock and has
// applied the cap before it calls this.
Result<void> write_technical_log(const platform::DirHandle& data_dir, const std::vector<Event>& entries) {
  auto text = json::file_text(log_json(entries));
  if (!text) return storage_unavailable();
  if (auto written = replace_file_at(data_dir, kTechnicalLogFileName, *text, temp_names_for(kTechnicalLogFileName));
      !written) {
    return storage_unavailable();
  }
  return {};
}

// The lock covers the load, the change and the replacement. Without it, two callers could load the
// same list and the later write would lose the other's entry.
Result<void> append_technical_log(const std::string& data_dir, OperationKind kind,
                                  OperationOutcome outcome, std::uint64_t duration_ms,
                                  std::optional<std::string_view> code) {
  auto lock = lock_technical_log(data_dir);
  if (!lock) return std::unexpected(lock.error());
  const platform::DirHandle& dir = lock->directory();

  auto stored_level = load_log_level(dir);
  if (!stored_level) return std::unexpected(stored_level.error());
  // No stored level means the default; a level file that cannot be read has already ended the call
  // above.
  LogLevel level = stored_level->value_or(kDefaultLogLevel);
  // The gate comes before the log is read, so a damaged log cannot fail an entry that would
  // not have been written anyway.
  if (level == LogLevel::off) return {};
  // At this level a cancelled operation is not logged either, only a failed one.
  if (level == LogLevel::errors && outcome != OperationOutcome::failed) return {};

  auto loaded = load_technical_log(dir);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Event> entries = loaded->value_or(std::vector<Event>());
  // Makes room for the new entry by dropping the oldest, which stand at the front. With a cap of 5
  // and 7 entries loaded, 7 - 4 = 3 are erased, 4 stay, and the new one makes 5. The cap has to be
  // at least 1.
  if (entries.size() > kTechnicalLogMaxEntries - 1) {
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - (kTechnicalLogMaxEntries - 1)));
  }

  auto now_ns = platform::now_realtime_ns();
  if (!now_ns) return storage_unavailable();

  Event event;
  // The division rounds down to whole milliseconds: 1,999,999 ns becomes 1.
  event.created_ms = *now_ns / 1'000'000;
  event.operation = kind;
  event.outcome = outcome;
  // At the other levels the duration stays empty and is written as null.
  if (level == LogLevel::detailed) event.duration_ms = duration_ms;
  // A code that does not pass is left out, but the entry is still written.
  event.code = check_log_code(code);
  entries.push_back(std::move(event));

  return write_technical_log(dir, entries);
}

Result<TechnicalLogView> read_technical_log_view(const std::string& data_dir) {
  auto dir = hold_safe_directory(data_dir);
  if (!dir) return std::unexpected(dir.error());
  auto loaded = load_technical_log(*dir);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<Event> entries = loaded->value_or(std::vector<Event>());
  // Entries dated past the limit go before the cap is applied, so they take up no places. With a
  // cap of 3 and entries 1, 2, 3, 4 and a too late one, this shows 2, 3 and 4; capping first would
  // leave only 3 and 4.
  std::erase_if(entries, [](const Event& e) { return e.created_ms > kLatestShownCreatedMs; });
  if (entries.size() > kTechnicalLogMaxEntries) {
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kTechnicalLogMaxEntries));
  }
  // Loading accepts any string as a code, so the rule append_technical_log applies when writing is
  // applied again to what is shown.
  for (Event& e : entries) e.code = check_log_code(e.code);

  auto level = load_log_level(*dir);
  if (!level) return std::unexpected(level.error());
  return TechnicalLogView{level->value_or(kDefaultLogLevel), std::move(entries)};
}

// Changes only the level file; entries already logged stay, even when the level becomes off.
Result<void> store_log_level(const std::string& data_dir, LogLevel level) {
  auto lock = lock_technical_log(data_dir);
  if (!lock) return std::unexpected(lock.error());
  // The text is stored as a JSON string, quotes included, because load_log_level refuses other
  // JSON types.
  auto text = json::file_text(Json(to_text(level)));
  if (!text) return storage_unavailable();
  if (auto written = replace_file_at(lock->directory(), kLogLevelFileName, *text, temp_names_for(kLogLevelFileName));
      !written) {
    return storage_unavailable();
  }
  return {};
}

// Removes the log alone and leaves the stored level in place. It takes the lock so that an append
// under way cannot write its list back after the removal.
Result<void> delete_technical_log(const std::string& data_dir) {
  auto lock = lock_technical_log(data_dir);
  if (!lock) return std::unexpected(lock.error());
  const platform::DirHandle& dir = lock->directory();
  auto info = platform::stat_at(dir, kTechnicalLogFileName);
  if (!info) {
    // No log to delete is a success.
    if (info.error().number == ENOENT) return {};
    return storage_unavailable();
  }
  // A folder or a link under the log's name is left in place and reported as an error.
  if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) {
    return storage_unavailable();
  }
  if (auto removed = platform::unlink_at(dir, kTechnicalLogFileName); !removed) return storage_unavailable();
  // Until the folder is flushed, a power cut can bring the cleared log back.
  if (auto flushed = platform::make_durable(dir); !flushed) return storage_unavailable();
  return {};
}

}  // namespace varnwick
