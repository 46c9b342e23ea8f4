// The strict JSON layer every decoder of the program uses, on top of nlohmann/json.
// parse_strict refuses what a lenient reader lets through (duplicate keys, a leading BOM,
// trailing data, invalid UTF-8); the typed readers refuse unknown members, missing members
// and wrong types with a reason text in one fixed style, e.g.
//   invalid type: string "x", expected a boolean
//   missing field `name`
//   unknown field `extra`, expected one of `a`, `b`, `c`   (one name: expected `a`;
//                                                         two: expected `a` or `b`)
//   unknown variant `EN`, expected one of `es`, `en`, `fr`, `de`
//   duplicate field `name`
// Integers are read exactly over the whole unsigned 64-bit range; a fraction, an exponent or a
// negative number is refused where an unsigned integer is expected.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/app_error.h"  // Json

namespace varnwick::json {

// A reason text, ready to stand after "invalid args `K` for command `C`: ".
using Reason = std::string;

template <typename T>
using Decoded = std::expected<T, Reason>;

// Parses a whole document. Refuses a leading UTF-8 BOM, duplicate object keys (at any depth),
// trailing data other than JSON white space, invalid UTF-8 (also lone surrogate escapes), and
// nesting deeper than 512 levels. Object members keep their document order. Integers without
// fraction or exponent keep their exact value; "-0" and integers outside the 64-bit ranges
// become floating point, so an exact reader refuses them.
Decoded<Json> parse_strict(std::string_view text);
inline constexpr std::size_t kMaxJsonDepth = 512;

// The text of a JSON file the program writes: `value` compact (indent -1, no white space at all)
// or with `indent` spaces a level and ": " after each key. Members keep their order; strings
// get the standard short escapes and \u00xx in lower case, and keep "/" and every non-ASCII
// character as UTF-8. Nothing when a text in `value` is not UTF-8.
std::optional<std::string> file_text(const Json& value, int indent = -1);

// The pieces of that text, for the few files written without building their document first
// (the manifest's entries, the journal): where a file of tens of thousands of items is written,
// the document costs more time and memory than the text itself. A file written from these
// pieces must come out byte for byte as file_text writes the same document.
// `text` in double quotes with file_text's escapes; false, `out` as it was, when `text` is not
// UTF-8.
bool append_string(std::string& out, std::string_view text);
// `value` in decimal, as file_text writes an unsigned integer.
void append_number(std::string& out, std::uint64_t value);

// The serde-style name of a value's kind, as used in "invalid type: ..." texts:
// `null`, `boolean `true``, `integer `5``, `floating point `1.5``, `string "x"`, `map`, `sequence`.
std::string describe_unexpected(const Json& value);
Reason invalid_type(const Json& value, std::string_view expected);

Decoded<bool> as_bool(const Json& value);
Decoded<std::string> as_string(const Json& value);
// Exact unsigned integer: refuses negatives, fractions, exponents and values over 2^64-1
// ("invalid value: integer `-1`, expected u64", "invalid type: floating point `1.0`, expected u64").
Decoded<std::uint64_t> as_u64(const Json& value);
// Exact signed integer in the 64-bit range; refuses fractions and exponents.
Decoded<std::int64_t> as_i64(const Json& value);

// Reads an enumeration written as text, matched exactly; `variants` pairs each text with its
// value, in the order the refusal text lists them.
template <typename E>
Decoded<E> as_enum(const Json& value, std::span<const std::pair<std::string_view, E>> variants);
Reason unknown_variant(std::string_view text, std::span<const std::string_view> names);

// Reads the members of one JSON object. Every member the decoder reads is named through
// required()/optional(); finish() then refuses any member that was not named.
class ObjectReader {
 public:
  // Refuses anything but an object with "invalid type: ..., expected " + what, so `what` reads
  // like "struct RunRequest". The reader points into `value`, which must outlive it.
  static Decoded<ObjectReader> open(const Json& value, std::string_view what);

  // The member's value; "missing field `key`" when absent. A null value is present.
  Decoded<const Json*> required(std::string_view key);
  // The member's value, or nullptr when absent or null.
  const Json* optional(std::string_view key);
  // The member decoded by `decode` (Json -> Decoded<T>): "missing field `key`" when absent,
  // else whatever `decode` answers.
  template <typename Decode>
  auto required(std::string_view key, Decode&& decode) -> std::invoke_result_t<Decode, const Json&>;
  // The member decoded by `decode`, or nothing when absent or null.
  template <typename Decode>
  auto optional(std::string_view key, Decode&& decode)
      -> Decoded<std::optional<typename std::invoke_result_t<Decode, const Json&>::value_type>>;
  // Whether the member is present (possibly null); tells a missing member from a null one.
  // Does not count as naming the member for finish().
  bool has(std::string_view key) const;

  // Refuses the first member not named by required()/optional() (document order); the text
  // lists the named members in the order they were first named.
  Decoded<void> finish() const;

 private:
  explicit ObjectReader(const Json& object) : object_(&object) {}
  void name(std::string_view key);
  const Json* object_;
  std::vector<std::string> known_;
};

// A decoder for ObjectReader::required/optional that reads one of `variants`.
template <typename E, std::size_t N>
auto enum_of(const std::array<std::pair<std::string_view, E>, N>& variants) {
  return [&variants](const Json& value) {
    return as_enum<E>(value, std::span<const std::pair<std::string_view, E>>(variants));
  };
}

// A structure that may also be written as a sequence of its members' values in declared order
// (`keys`): an object is answered as it is; an array of `required` to keys.size() values
// becomes the object of those members ("invalid length N, expected what with K elements"
// otherwise); anything else "invalid type: ..., expected what". Absent trailing members are
// left out, so the reader gives them their defaults.
Decoded<Json> object_or_sequence(const Json& value, std::span<const std::string_view> keys, std::size_t required,
                                 std::string_view what);

// A JSON array read item by item with `decode`; null is not an empty list.
template <typename Decode>
auto list_of(Decode decode) {
  using T = typename std::invoke_result_t<Decode, const Json&>::value_type;
  return [decode](const Json& value) -> Decoded<std::vector<T>> {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& item : value) {
      auto decoded = decode(item);
      if (!decoded) return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  };
}

// A required member read into `out`: "missing field `key`" when absent, else `decode`'s answer.
// With read_optional and read_defaulted, a decoder reads one line a member:
//   VARNWICK_TRY(json::read_required(*reader, "planId", json::as_string, request.plan_id));
template <typename T, typename Decode>
Decoded<void> read_required(ObjectReader& reader, std::string_view key, Decode&& decode, T& out) {
  auto decoded = reader.required(key, std::forward<Decode>(decode));
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

// An optional member read into `out`: nothing when absent or null, else `decode`'s answer.
template <typename T, typename Decode>
Decoded<void> read_optional(ObjectReader& reader, std::string_view key, Decode&& decode, std::optional<T>& out) {
  auto decoded = reader.optional(key, std::forward<Decode>(decode));
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

// A member with a default: the default when absent, else `decode`'s answer; a null is a value
// of the wrong type, not an absent member.
template <typename T, typename Decode>
Decoded<void> read_defaulted(ObjectReader& reader, std::string_view key, Decode&& decode, T& out) {
  if (!reader.has(key)) {
    (void)reader.optional(key);  // still a known member
    return {};
  }
  auto decoded = reader.required(key, std::forward<Decode>(decode));
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return {};
}

// A decoder of an enumeration written as its text or as an object whose only member is that
// text with null as its value; matched exactly.
template <typename E, std::size_t N>
auto unit_enum_of(const std::array<std::pair<std::string_view, E>, N>& variants) {
  return [&variants](const Json& value) -> Decoded<E> {
    const auto span = std::span<const std::pair<std::string_view, E>>(variants);
    if (value.is_object()) {
      if (value.size() != 1 || !value.begin().value().is_null()) {
        return std::unexpected(invalid_type(value, "a unit variant"));
      }
      return as_enum<E>(Json(value.begin().key()), span);
    }
    return as_enum<E>(value, span);
  };
}

// --- template implementation -------------------------------------------------------------

template <typename Decode>
auto ObjectReader::required(std::string_view key, Decode&& decode)
    -> std::invoke_result_t<Decode, const Json&> {
  auto member = required(key);
  if (!member) return std::unexpected(member.error());
  return decode(**member);
}

template <typename Decode>
auto ObjectReader::optional(std::string_view key, Decode&& decode)
    -> Decoded<std::optional<typename std::invoke_result_t<Decode, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<Decode, const Json&>::value_type;
  const Json* member = optional(key);
  if (member == nullptr) return std::optional<T>();
  auto decoded = decode(*member);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<T>(std::move(*decoded));
}

template <typename E>
Decoded<E> as_enum(const Json& value, std::span<const std::pair<std::string_view, E>> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& [name, _] : variants) names.push_back(name);
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  const std::string& text = value.get_ref<const std::string&>();
  for (const auto& [name, v] : variants) {
    if (name == text) return v;
  }
  return std::unexpected(unknown_variant(text, names));
}

}  // namespace varnwick::json
