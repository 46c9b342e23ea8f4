// AppError: the one error value of every command and engine operation. Its code and message key
// are constants of the program, checked at compile time against the closed set of codes; only
// the optional context is owned text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/platform/os.h"

namespace varnwick {

using Json = nlohmann::ordered_json;

namespace detail {
inline constexpr std::string_view kErrorCodes[] = {
    "CANCELLED",          "COMPARE_LIMIT",     "CONFIRM_LOG_CLEAR",  "DIRECTORY_IN_USE",
    "EMPTY_SELECTION",    "EXPORT_CLEANUP",    "EXPORT_DESTINATION", "EXPORT_INSIDE_GAME",
    "EXPORT_IO",          "EXPORT_LIMIT",      "EXPORT_PRIVACY",     "FILE_DIALOG",
    "FORMAT_VERSION",     "IMPORT_DATA",       "IMPORT_FAILED",      "IMPORT_IO",
    "IMPORT_ROLLED_BACK", "INSTALLATION_LIMIT", "INVALID_ARCHIVE",   "INVALID_INSTALLATION",
    "INVALID_OPERATION",  "INVALID_PLAN",      "INVALID_SELECTION",  "NO_SPACE",
    "OPERATION_BUSY",     "PARTIAL_INVENTORY", "PENDING_RECOVERY",   "RECOVERY_INVALID",
    "RESTORE_CONFIRMATION", "SCAN_FAILED",     "SCAN_LIMIT",         "SOURCE_CHANGED",
    "SOURCE_LINK",        "SOURCE_READ",       "STORAGE_UNAVAILABLE", "UNAUTHORIZED_INSTALLATION",
    "WOW_RUNNING",
};

consteval bool is_known_code(std::string_view code) {
  if (code.empty()) return false;
  for (std::string_view known : kErrorCodes) {
    if (known == code) return true;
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
}  // namespace detail

// An error code of the closed set; only a string literal of that set compiles.
class ErrorCode {
 public:
  template <std::size_t N>
  consteval ErrorCode(const char (&text)[N]) : text_(text) {  // NOLINT: implicit by design
    if (!detail::is_known_code(std::string_view(text, N - 1))) throw "unknown error code";
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return text_; }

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
  const char* c_str() const { return text_; }
  std::string_view view() const { return text_; }

 private:
  const char* text_;
};

class AppError {
 public:
  AppError(ErrorCode code, MessageKey message_key) : code_(code), key_(message_key) {}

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

inline std::unexpected<AppError> fail(ErrorCode code, MessageKey key) {
  return std::unexpected(AppError(code, key));
}

// {"code", "messageKey"[, "context"]} in that order; no "context" member when it is absent.
Json error_to_json(const AppError& error);

// An operating-system I/O error as "IMPORT_FAILED": a full volume or quota gives
// "import.noSpace" without context, any other errno "import.io" with "OS n".
AppError import_io_error(platform::OsError error);

// For gtest and diagnostics.
void PrintTo(const AppError& error, std::ostream* os);

}  // namespace varnwick
