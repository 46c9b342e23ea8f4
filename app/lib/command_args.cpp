/*
 * Turns the JSON arguments of a command call into typed values or refusals. The required readers
 * share one path: look up the key, run a decoder, and wrap a failure's reason with the key and
 * command name. The optional reader handles absence first and then builds its refusal the same
 * way. Looked-up values are pointers into the caller's JSON, which must outlive the reader.
 */
#include "app/lib/command_args.h"

#include <fmt/format.h>

namespace varnwick::app {

json::Decoded<std::string> decode_path(const Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "path string"));
  return value.get<std::string>();
}

Rejection ArgumentReader::refusal(std::string_view key, std::string_view reason) const {
  return Rejection::text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

ArgResult<const Json*> ArgumentReader::required(std::string_view key) const {
  // A call whose arguments are not an object has none of its keys.
  if (args_->is_object()) {
    auto it = args_->find(key);
    // A null value counts as present here; the decoder decides whether to accept it.
    if (it != args_->end()) return &*it;
  }
  return std::unexpected(refusal(key, fmt::format("command {} missing required key {}", command_, key)));
}

const Json* ArgumentReader::optional(std::string_view key) const {
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  if (it == args_->end() || it->is_null()) return nullptr;
  return &*it;
}

ArgResult<std::string> ArgumentReader::read_text(std::string_view key) const {
  return read_object(key, json::as_string);
}

ArgResult<std::string> ArgumentReader::read_path(std::string_view key) const {
  return read_object(key, decode_path);
}

ArgResult<bool> ArgumentReader::read_bool(std::string_view key) const {
  return read_object(key, json::as_bool);
}

ArgResult<std::optional<bool>> ArgumentReader::read_optional_bool(std::string_view key) const {
  const Json* value = optional(key);
  // Absence is a successful result holding no value, so callers can tell it from a refusal.
  if (value == nullptr) return std::optional<bool>();
  auto decoded = json::as_bool(*value);
  if (!decoded) return std::unexpected(refusal(key, decoded.error()));
  return std::optional<bool>(*decoded);
}

}  // namespace varnwick::app
