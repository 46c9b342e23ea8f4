// The journal of one import or restore transaction: `journal.json` in its operation folder,
// the one durable account of which files it touches and how far it got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnwick {

// The journal's status, kept as the text it is stored as.
using JournalStatus = std::string;
namespace journal_status {
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view committing = "committing";
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view rolled_back = "rolled_back";
}  // namespace journal_status

enum class JournalKind { import, restore };

// The kind as it is stored: "import" or "restore".
constexpr std::string_view journal_kind_text(JournalKind kind) {
  return kind == JournalKind::restore ? "restore" : "import";
}

// One file the transaction touches. Its position in `records` names its ".backup" and ".stage"
// files in the operation folder.
struct Record {
  std::string path;                           // relative to the root, archive path form
  std::optional<std::string> before;          // digest of the file before; none if it did not exist
  std::optional<std::string> after;           // digest written; none when the file is deleted
  std::uint64_t size = 0;                     // bytes written; 0 when `after` is none
  std::optional<std::uint64_t> original_size; // present exactly when `before` is

  bool operator==(const Record&) const = default;
};

struct Journal {
  std::uint32_t version = 1;
  std::string id;  // equals the operation folder's name
  std::uint64_t created_ms = 0;
  std::string root;
  std::string archive_hash;
  JournalStatus status;
  std::vector<Record> records;
  std::vector<std::string> directories;  // folders the transaction may create, relative to root
  JournalKind kind = JournalKind::import;
  bool backup_deleted = false;
  bool backup_purged = false;
  std::optional<std::uint64_t> recovered_ms;

  // Neither "complete" nor "rolled_back": the transaction awaits recovery.
  bool is_pending() const {
    return status != journal_status::complete && status != journal_status::rolled_back;
  }
  bool operator==(const Journal&) const = default;
};

inline constexpr std::string_view kJournalFileName = "journal.json";
// A journal write in progress: this prefix and 6 characters of [A-Za-z0-9].
inline constexpr std::string_view kJournalTemporaryPrefix = ".tmp";
inline constexpr std::size_t kJournalTemporaryRandomChars = 6;
inline constexpr std::uint64_t kJournalMaxBytes = 33'554'432;
inline constexpr std::size_t kJournalMaxRecords = 250'000;
inline constexpr std::uint64_t kJournalMaxFileSize = 8'589'934'592;
inline constexpr std::uint64_t kJournalMaxTotalSize = 137'438'953'472;
inline constexpr std::uint64_t kJournalMaxTimeMs = 8'640'000'000'000'000;

}  // namespace varnwick
