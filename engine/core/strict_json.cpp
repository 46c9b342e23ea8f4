#include "engine/core/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>

#include "engine/core/hex_text.h"
#include "engine/core/utf8_text.h"

namespace varnwick::json {
namespace {

// Up to this many members, a new key is compared with each one before it; a larger object's
// keys go into a set.
constexpr std::size_t kKeysComparedInTurn = 16;

// Builds the document from nlohmann's SAX events so that a duplicate key or an over-deep
// nesting stops the parse where it occurs. Members are appended to the object's storage
// directly: ordered_json's own insertion searches the object linearly, which makes large
// objects quadratic.
class StrictBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) {
    // Only a number written with a minus sign arrives here, so 0 is "-0". Keep it as the
    // floating-point -0.0 it denotes: read as 0 it would slip past the refusal of negatives.
    if (v == 0) return put(Json(-0.0));
    return put(Json(v));
  }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*raw*/) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& /*v*/) {
    reason_ = "binary values are not JSON text";
    return false;
  }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    Frame& top = stack_.back();
    auto& members = top.container->get_ref<Json::object_t&>();
    bool duplicate = false;
    if (members.size() < kKeysComparedInTurn) {
      duplicate = std::any_of(members.begin(), members.end(), [&k](const auto& member) { return member.first == k; });
    } else {
      if (top.keys.empty()) {
        for (const auto& member : members) top.keys.insert(member.first);
      }
      duplicate = !top.keys.insert(k).second;
    }
    if (duplicate) {
      reason_ = "duplicate field `" + k + "`";
      return false;
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // what() starts with "[json.exception.parse_error.N] "; the rest is the readable part.
    std::string_view text = ex.what();
    if (auto close = text.find("] "); !text.empty() && text.front() == '[' && close != text.npos) {
      text.remove_prefix(close + 2);
    }
    // "; last read: '...'" echoes raw input bytes, possibly invalid UTF-8, and a reason must
    // stay valid text to be sent on as JSON.
    if (auto echo = text.find("; last read:"); echo != text.npos) text = text.substr(0, echo);
    reason_ = std::string(text);
    return false;
  }

  Json take_root() { return std::move(root_); }
  const std::string& reason() const { return reason_; }

 private:
  struct Frame {
    Json* container;
    std::unordered_set<std::string> keys;  // for large objects only
  };

  // Places a finished value: as the root, as the next array element, or as the value of the
  // member whose key came last.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back().container;
    if (top.is_array()) {
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      reason_ = "recursion limit exceeded";
      return false;
    }
    // The new container's parent does not grow while the container is open, so the pointer
    // into the parent stays valid until end_object/end_array.
    Json* container = place(Json(kind));
    stack_.push_back(Frame{container, {}});
    return true;
  }

  Json root_;
  std::vector<Frame> stack_;
  Json* member_ = nullptr;
  std::string reason_;
};

std::string quoted_one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += tick(names[i]);
  }
  return text;
}

// A string as a double-quoted literal with quote, backslash and control characters escaped.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

const Json* find_member(const Json& object, std::string_view key) {
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (name == key) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> file_text(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // a string that is not UTF-8
  }
}

bool append_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  out += '"';
  // Every byte of a multi-byte sequence is 0x80 or above, so escaping byte by byte escapes
  // exactly the characters the library escapes: quote, backslash and U+0000 to U+001F.
  std::size_t run = 0;  // where the bytes not yet appended start
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += lower_hex(std::span(&byte, 1));
    }
  }
  out.append(text.substr(run));
  out += '"';
  return true;
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

Decoded<Json> parse_strict(std::string_view text) {
  // nlohmann skips a byte-order mark without a word; a document that starts with one is refused.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Reason("a byte-order mark at the start of the text is not allowed"));
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, which would let anything after
  // it through. JSON allows no NUL byte anywhere, not even raw inside a string.
  if (auto nul = text.find('\0'); nul != text.npos) {
    return std::unexpected("NUL byte at offset " + std::to_string(nul) + " is not allowed");
  }
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                         nlohmann::detail::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return std::unexpected(Reason(ex.what()));
  }
  if (!ok) {
    return std::unexpected(builder.reason().empty() ? Reason("invalid JSON text") : builder.reason());
  }
  return builder.take_root();
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + quote_text(value.get_ref<const std::string&>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "null";
}

Reason invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

Decoded<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Decoded<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

Decoded<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {  // negative
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return std::unexpected(invalid_type(value, "u64"));
}

Decoded<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: integer `" + value.dump() + "`, expected i64");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

Reason unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  Reason reason = "unknown variant `" + std::string(text) + "`, ";
  reason += names.empty() ? "there are no variants" : "expected " + quoted_one_of(names);
  return reason;
}

Decoded<Json> object_or_sequence(const Json& value, std::span<const std::string_view> keys, std::size_t required,
                                 std::string_view what) {
  if (value.is_object()) return value;
  if (!value.is_array()) return std::unexpected(invalid_type(value, what));
  if (value.size() < required || value.size() > keys.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + std::string(what) +
                           " with " + std::to_string(keys.size()) + " elements");
  }
  Json object = Json::object();
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(keys[i])] = value[i];
  return object;
}

Decoded<ObjectReader> ObjectReader::open(const Json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, what));
  return ObjectReader(value);
}

void ObjectReader::name(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
}

Decoded<const Json*> ObjectReader::required(std::string_view key) {
  name(key);
  const Json* member = find_member(*object_, key);
  if (member == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  return member;
}

const Json* ObjectReader::optional(std::string_view key) {
  name(key);
  const Json* member = find_member(*object_, key);
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

bool ObjectReader::has(std::string_view key) const { return find_member(*object_, key) != nullptr; }

Decoded<void> ObjectReader::finish() const {
  for (const auto& [key, _] : object_->get_ref<const Json::object_t&>()) {
    if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
    Reason reason = "unknown field `" + key + "`, ";
    if (known_.empty()) {
      reason += "there are no fields";
    } else {
      std::vector<std::string_view> names(known_.begin(), known_.end());
      reason += "expected " + quoted_one_of(names);
    }
    return std::unexpected(reason);
  }
  return {};
}

}  // namespace varnwick::json
