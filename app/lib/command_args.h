// Reading the arguments of one command call from its JSON object, with the refusal texts the
// front end receives: "invalid args `K` for command `C`: " and a reason.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/core/app_error.h"
#include "engine/core/strict_json.h"

namespace varnwick::app {

// The value a command call is rejected with: a refusal text (a JSON string) or the JSON form
// of an AppError.
class Rejection {
 public:
  Rejection(const AppError& error) : value_(error_to_json(error)) {}  // NOLINT: implicit by design
  static Rejection text(std::string text) { return Rejection(Json(std::move(text))); }

  const Json& value() const { return value_; }

 private:
  explicit Rejection(Json value) : value_(std::move(value)) {}
  Json value_;
};

template <typename T>
using ArgResult = std::expected<T, Rejection>;

// A JSON string taken as a file-system path, exactly as given.
json::Decoded<std::string> decode_path(const Json& value);

// Reads the arguments of one call by key. Each read names the key it wants; keys no read names
// are ignored. A required argument is refused when its key is missing; an optional one is
// absent when its key is missing or its value is null.
class ArgumentReader {
 public:
  ArgumentReader(std::string_view command, const Json& args) : command_(command), args_(&args) {}

  ArgResult<std::string> read_text(std::string_view key) const;
  // A JSON string taken as a file-system path, exactly as given.
  ArgResult<std::string> read_path(std::string_view key) const;
  ArgResult<bool> read_bool(std::string_view key) const;
  ArgResult<std::optional<bool>> read_optional_bool(std::string_view key) const;

  // A request structure read by `decode` (a callable taking const Json& and answering
  // json::Decoded<T>); its reason text becomes the refusal's reason.
  template <typename Decoder>
  auto read_object(std::string_view key, Decoder&& decode) const
      -> ArgResult<typename std::invoke_result_t<Decoder, const Json&>::value_type> {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    auto decoded = std::forward<Decoder>(decode)(**value);
    if (!decoded) return std::unexpected(refusal(key, decoded.error()));
    return std::move(*decoded);
  }

  std::string_view command() const { return command_; }

  // "invalid args `key` for command `command`: reason".
  Rejection refusal(std::string_view key, std::string_view reason) const;

 private:
  // The value under `key`; refused with "command C missing required key K" when absent.
  ArgResult<const Json*> required(std::string_view key) const;
  // The value under `key`, or nullptr when absent or null.
  const Json* optional(std::string_view key) const;

  std::string_view command_;
  const Json* args_;
};

}  // namespace varnwick::app
