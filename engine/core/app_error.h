// AppError: the one error value of every command and engine operation. Its code and message key
// are constants of the program, checked at compile time against the table of codes and the keys
// each is raised with (kErrorPairs); only the optional context is owned text.
#pragma once

#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/platform/os.h"

namespace varnwick {

using Json = nlohmann::ordered_json;

namespace detail {

struct ErrorPair {
  std::string_view code;
  std::string_view key;
};

// Every error code with each message key it is raised with: the closed set of codes, and the
// only pairings that compile (AppError, fail and ErrorKind check against it at compile time).
// Raising a code with a key it does not have yet is a one-line change here: add the pair, in
// the code's group. A code of its own needs its row in the front end's catalogue as well.
inline constexpr ErrorPair kErrorPairs[] = {
    {"CANCELLED", "scan.cancelled"},
    {"CANCELLED", "export.cancelled"},
    {"COMPARE_LIMIT", "export.limit"},
    {"CONFIRM_LOG_CLEAR", "logs.confirmClear"},
    {"DIRECTORY_IN_USE", "errors.directoryInUse"},
    {"EMPTY_SELECTION", "export.emptySelection"},
    {"EXPORT_CLEANUP", "export.cleanup"},
    {"EXPORT_DESTINATION", "export.destination"},
    {"EXPORT_INSIDE_GAME", "export.insideGame"},
    {"EXPORT_IO", "export.io"},
    {"EXPORT_LIMIT", "export.limit"},
    {"EXPORT_PRIVACY", "export.privacy"},
    {"FILE_DIALOG", "browse.error"},
    {"FORMAT_VERSION", "export.formatVersion"},
    {"IMPORT_DATA", "import.dataInsideGame"},
    {"IMPORT_FAILED", "import.backupInvalid"},
    {"IMPORT_FAILED", "import.busy"},
    {"IMPORT_FAILED", "import.changed"},
    {"IMPORT_FAILED", "import.confirmRequired"},
    {"IMPORT_FAILED", "import.dataInsideGame"},
    {"IMPORT_FAILED", "import.inventoryOnly"},
    {"IMPORT_FAILED", "import.io"},
    {"IMPORT_FAILED", "import.limit"},
    {"IMPORT_FAILED", "import.mappingCollision"},
    {"IMPORT_FAILED", "import.mappingInvalid"},
    {"IMPORT_FAILED", "import.noSpace"},
    {"IMPORT_FAILED", "import.nothingSelected"},
    {"IMPORT_FAILED", "import.pendingRecovery"},
    {"IMPORT_FAILED", "import.processUnknown"},
    {"IMPORT_FAILED", "import.recoveryConflict"},
    {"IMPORT_FAILED", "import.recoveryInvalid"},
    {"IMPORT_FAILED", "import.recoveryRequired"},
    {"IMPORT_FAILED", "import.running"},
    {"IMPORT_FAILED", "import.selectionInvalid"},
    {"IMPORT_FAILED", "import.unsafePath"},
    {"IMPORT_FAILED", "import.verifyFailed"},
    {"IMPORT_FAILED", "errors.invalidInstallation"},
    {"IMPORT_IO", "import.io"},
    {"IMPORT_IO", "import.recoveryRequired"},
    {"IMPORT_ROLLED_BACK", "import.rolledBack"},
    {"INSTALLATION_LIMIT", "errors.scanLimit"},
    {"INVALID_ARCHIVE", "export.invalidArchive"},
    {"INVALID_INSTALLATION", "errors.invalidInstallation"},
    {"INVALID_OPERATION", "errors.scanBusy"},
    {"INVALID_PLAN", "export.invalidPlan"},
    {"INVALID_SELECTION", "export.invalidSelection"},
    {"NO_SPACE", "export.noSpace"},
    {"OPERATION_BUSY", "errors.scanBusy"},
    {"PARTIAL_INVENTORY", "export.partialInventory"},
    {"PENDING_RECOVERY", "import.pendingRecovery"},
    {"RECOVERY_INVALID", "import.recoveryInvalid"},
    {"RESTORE_CONFIRMATION", "import.confirmRequired"},
    {"SCAN_FAILED", "errors.scanRead"},
    {"SCAN_LIMIT", "errors.scanLimit"},
    {"SOURCE_CHANGED", "export.sourceChanged"},
    {"SOURCE_LINK", "export.sourceLink"},
    {"SOURCE_READ", "export.sourceRead"},
    {"STORAGE_UNAVAILABLE", "errors.storage"},
    {"UNAUTHORIZED_INSTALLATION", "errors.invalidInstallation"},
    {"WOW_RUNNING", "export.runningConfirm"},
};

consteval bool is_known_code(std::string_view code) {
  for (const ErrorPair& pair : kErrorPairs) {
    if (pair.code == code) return true;
  }
  return false;
}

consteval bool is_allowed_pair(std::string_view code, std::string_view key) {
  for (const ErrorPair& pair : kErrorPairs) {
    if (pair.code == code && pair.key == key) return true;
  }
  return false;
}

consteval bool is_message_key(std::string_view key) {
  // A dotted catalogue key: a group word, a dot, and a name of letters and digits.
  auto dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return false;
  }
  return true;
}
consteval bool is_code_text(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// Every row a well-formed code and key, and no row twice.
consteval bool error_pairs_are_well_formed() {
  for (std::size_t i = 0; i < std::size(kErrorPairs); ++i) {
    if (!is_code_text(kErrorPairs[i].code) || !is_message_key(kErrorPairs[i].key)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kErrorPairs[j].code == kErrorPairs[i].code && kErrorPairs[j].key == kErrorPairs[i].key) return false;
    }
  }
  return true;
}
static_assert(error_pairs_are_well_formed(), "kErrorPairs holds a malformed or repeated row");
}  // namespace detail

// An error code of the closed set; only a string literal of that set compiles.
class ErrorCode {
 public:
  template <std::size_t N>
  consteval ErrorCode(const char (&text)[N]) : text_(text) {  // NOLINT: implicit by design
    if (!detail::is_known_code(std::string_view(text, N - 1))) throw "unknown error code";
  }
  constexpr const char* c_str() const { return text_; }
  constexpr std::string_view view() const { return text_; }

 private:
  const char* text_;
};

// A message-catalogue key; only a string literal compiles.
class MessageKey {
 public:
  template <std::size_t N>
  consteval MessageKey(const char (&text)[N]) : text_(text) {  // NOLINT: implicit by design
    if (!detail::is_message_key(std::string_view(text, N - 1))) throw "malformed message key";
  }
  constexpr const char* c_str() const { return text_; }
  constexpr std::string_view view() const { return text_; }

 private:
  const char* text_;
};

// A code together with a message key it may be raised with; only a pair of kErrorPairs compiles.
// For errors chosen before they are raised, as a command's task-failure error.
class ErrorKind {
 public:
  template <std::size_t N, std::size_t M>
  consteval ErrorKind(const char (&code)[N], const char (&key)[M]) : code_(code), key_(key) {
    if (!detail::is_allowed_pair(code_.view(), key_.view())) {
      throw "error code not raised with this message key: add the pair to kErrorPairs";
    }
  }
  constexpr ErrorCode code() const { return code_; }
  constexpr MessageKey key() const { return key_; }

 private:
  ErrorCode code_;
  MessageKey key_;
};

class AppError {
 public:
  // Only a code and key of one row of kErrorPairs compile.
  template <std::size_t N, std::size_t M>
  consteval AppError(const char (&code)[N], const char (&key)[M]) : AppError(ErrorKind(code, key)) {}
  constexpr explicit AppError(ErrorKind kind) : code_(kind.code()), key_(kind.key()) {}

  std::string_view code() const { return code_.view(); }
  std::string_view message_key() const { return key_.view(); }
  const std::optional<std::string>& context() const { return context_; }

  // The same error with `text` as its context; a context already present is replaced.
  AppError with_context(std::string_view text) const& {
    AppError copy = *this;
    copy.context_ = std::string(text);
    return copy;
  }
  AppError with_context(std::string_view text) && {
    context_ = std::string(text);
    return std::move(*this);
  }

  // The text shown when the error is printed: the code alone.
  std::string display() const { return std::string(code_.view()); }
  // The diagnostic text: type name and fields.
  std::string diagnostic() const;

  bool operator==(const AppError& other) const {
    return code() == other.code() && message_key() == other.message_key() && context_ == other.context_;
  }

 private:
  ErrorCode code_;
  MessageKey key_;
  std::optional<std::string> context_;
};

template <typename T>
using Result = std::expected<T, AppError>;

template <std::size_t N, std::size_t M>
consteval std::unexpected<AppError> fail(const char (&code)[N], const char (&key)[M]) {
  return std::unexpected(AppError(code, key));
}

// Errors raised the same way from many places.
// The data directory's files cannot be read or written.
inline std::unexpected<AppError> storage_unavailable() { return fail("STORAGE_UNAVAILABLE", "errors.storage"); }
// An archive (or a record that stands for one) breaks the format's rules.
inline std::unexpected<AppError> invalid_archive() { return fail("INVALID_ARCHIVE", "export.invalidArchive"); }
// The user or the program asked the work to stop.
inline std::unexpected<AppError> cancelled() { return fail("CANCELLED", "export.cancelled"); }
// A path that would leave its root or pass through a link.
inline std::unexpected<AppError> unsafe_path() { return fail("IMPORT_FAILED", "import.unsafePath"); }
// A mapping of the archive's accounts and characters onto the installation's is not usable.
inline std::unexpected<AppError> invalid_mapping() { return fail("IMPORT_FAILED", "import.mappingInvalid"); }

// Evaluates `expr`, a std::expected whose value is not needed, and returns its error from the
// enclosing function (which answers a std::expected of the same error type) when it holds one:
//   VARNWICK_TRY(reader->finish());
#define VARNWICK_TRY(expr)                                              \
  do {                                                                  \
    if (auto varnwick_try_result = (expr); !varnwick_try_result) {      \
      return std::unexpected(std::move(varnwick_try_result).error());   \
    }                                                                   \
  } while (false)

// {"code", "messageKey"[, "context"]} in that order; no "context" member when it is absent.
Json error_to_json(const AppError& error);

// An operating-system I/O error as "IMPORT_FAILED": a full volume or quota gives
// "import.noSpace" without context, any other errno "import.io" with "OS n".
AppError import_io_error(platform::OsError error);

// For gtest and diagnostics.
void PrintTo(const AppError& error, std::ostream* os);

}  // namespace varnwick
