// The technical log: a bounded list of the outcomes of long operations, kept as
// "technical-log.json" in the data directory and filtered by the recording level in
// "technical-log-level.json". An entry holds the operation's kind, outcome, time and, by level,
// its duration and an error code; never a path, a name or file content.
//
// Writers (append, level change, clear) take the non-waiting lock of "technical-log.lock" for
// their whole read-modify-write; readers take none, since both files are only ever replaced
// by renaming a complete, flushed file. Each command holds the data directory by a handle from
// its check to the last flush, so every file is read, written and removed in the folder that
// was checked. Every failure is "STORAGE_UNAVAILABLE" /
// "errors.storage" without context, except the data directory's own checks (ensure_safe_path),
// whose errors pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/app_error.h"
#include "engine/platform/dir_handle.h"
#include "engine/platform/os.h"

namespace varnwick {

enum class OperationKind : std::uint8_t {
  scan,
  export_archive,
  export_plan,
  import_archive,
  import_plan,
  recover,
  compare,
  verify,
  restore_plan,
  restore,
  delete_backup,
};

enum class OperationOutcome : std::uint8_t { succeeded, failed, cancelled };

// What gets appended: "off" nothing, "errors" only failures, "standard" every outcome,
// "detailed" every outcome with its duration.
enum class LogLevel : std::uint8_t { off, errors, standard, detailed };

std::string_view to_text(OperationKind kind);
std::string_view to_text(OperationOutcome outcome);
std::string_view to_text(LogLevel level);
// The level of an exact (case-sensitive) text.
std::optional<LogLevel> log_level_from_text(std::string_view text);
// The four level texts with their levels, in level order (for decoding arguments).
std::span<const std::pair<std::string_view, LogLevel>> log_level_texts();

inline constexpr const char* kTechnicalLogFileName = "technical-log.json";
inline constexpr const char* kLogLevelFileName = "technical-log-level.json";
inline constexpr const char* kTechnicalLogLockName = "technical-log.lock";
// The file keeps the newest entries only.
inline constexpr std::size_t kTechnicalLogMaxEntries = 500;
// Both files are refused as a whole when larger.
inline constexpr std::uint64_t kTechnicalLogReadCap = 262144;
// Entries created later than this (the largest JavaScript date) are left out of the read view.
inline constexpr std::uint64_t kLatestShownCreatedMs = 8640000000000000ULL;
// No level file means this level, for appending and in the read view alike.
inline constexpr LogLevel kDefaultLogLevel = LogLevel::errors;

// One log entry.
struct Event {
  std::uint64_t created_ms = 0;
  OperationKind operation = OperationKind::scan;
  OperationOutcome outcome = OperationOutcome::succeeded;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> code;

  bool operator==(const Event&) const = default;
};

// The log as the read command shows it.
struct TechnicalLogView {
  LogLevel level = kDefaultLogLevel;
  std::vector<Event> entries;
};

// {"createdMs","operation","outcome","durationMs","code"} in that order, absent values as null.
Json event_to_json(const Event& event);

// The code when it is 1 to 64 bytes of A-Z, 0-9 and "_"; anything else is dropped, so no
// free text (a path, a name) can reach the log through it.
std::optional<std::string> check_log_code(std::optional<std::string_view> code);

// The held lock of "technical-log.lock" and the data directory it was taken in; released when
// destroyed.
class TechnicalLogLock {
 public:
  TechnicalLogLock(platform::DirHandle directory, platform::UniqueFd fd)
      : directory_(std::move(directory)), fd_(std::move(fd)) {}

  // The data directory, held since its check.
  const platform::DirHandle& directory() const { return directory_; }

 private:
  platform::DirHandle directory_;
  platform::UniqueFd fd_;
};

// Checks the data directory (ensure_safe_path, whose errors pass through), holds it, creates
// "technical-log.lock" there when missing (never truncates or deletes it) and locks it without
// waiting. Held by anyone else, in this process included, it fails at once.
Result<TechnicalLogLock> lock_technical_log(const std::string& data_dir);

// The entries in file order; nothing when the file (or the folder) does not exist. A file that
// is not a regular file, is larger than the cap, or breaks any reading rule fails as a whole.
Result<std::optional<std::vector<Event>>> load_technical_log(const platform::DirHandle& data_dir);
Result<std::optional<std::vector<Event>>> load_technical_log(const std::string& data_dir);

// The stored level; nothing when the file does not exist. Same refusals as the log.
Result<std::optional<LogLevel>> load_log_level(const platform::DirHandle& data_dir);
Result<std::optional<LogLevel>> load_log_level(const std::string& data_dir);

// Replaces "technical-log.json" with `entries`. Either the previous file stays as it was, or
// the new one is complete and flushed; the caller holds the lock.
Result<void> write_technical_log(const platform::DirHandle& data_dir, const std::vector<Event>& entries);

// Appends one entry when the level lets it through (and succeeds, writing nothing, when it
// does not). Keeps the newest 500 entries; entries already in the file are written back
// unchanged. A damaged log fails the append and is never repaired here; a failed append
// leaves the previous file whole.
Result<void> append_technical_log(const std::string& data_dir, OperationKind kind,
                                  OperationOutcome outcome, std::uint64_t duration_ms,
                                  std::optional<std::string_view> code);

// The log as shown: entries created after kLatestShownCreatedMs left out, the newest 500 of
// the rest in file order, codes that break the code rule cleared, and the level. Reads only.
Result<TechnicalLogView> read_technical_log_view(const std::string& data_dir);

// Replaces the level file under the lock, without reading the old one (so a damaged level file
// is repaired). A failure leaves the previous level file whole.
Result<void> store_log_level(const std::string& data_dir, LogLevel level);

// Deletes "technical-log.json" under the lock, then flushes the folder so the removal is
// durable; a missing file is success. A folder or link of that name is refused and stays. The
// level and lock files stay.
Result<void> delete_technical_log(const std::string& data_dir);

}  // namespace varnwick
