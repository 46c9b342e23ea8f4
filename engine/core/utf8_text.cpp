/*
 * Validates, decodes, trims, splits and case-maps UTF-8 text with free functions that share no
 * state, so calls need no order. Ill-formed input is met differently by each group: strict
 * decoding yields nothing, lossy decoding and the full case mappings put U+FFFD in its place, and
 * the game key falls back to the bytes themselves. The case mappings and the key handle ASCII byte
 * by byte and turn to ICU for other text. Trimming, BOM stripping and line splitting return views
 * into the caller's buffer, which must outlive them.
 */
#include "engine/core/utf8_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace varnwick {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ICU's UTF-8 macros count in 32-bit lengths: a longer text is never handed to them whole.
bool fits_icu_length(std::string_view text) { return text.size() <= static_cast<std::size_t>(INT32_MAX); }

// Unsigned bytes matter to the `s[i] < 0x80` test in is_valid_utf8: as a signed char, 0xC3 would
// be negative and pass for ASCII.
const std::uint8_t* bytes_of(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char raise(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view trim_leading_white_space(std::string_view text) {
  const auto* s = bytes_of(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // An ill-formed sequence gives a negative c. `begin` has not moved yet, so the sequence stays
    // in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  return text.substr(static_cast<std::size_t>(begin));
}

enum class LetterCase : std::uint8_t { upper, lower };

// The mapping may change the byte length: U+0130 takes two bytes, its lower case three, "i" and
// the two-byte combining dot.
std::string map_case(std::string_view text, LetterCase target) {
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (target == LetterCase::upper) {
    wide.toUpper(icu::Locale::getRoot());
  } else {
    wide.toLower(icu::Locale::getRoot());
  }
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  if (!fits_icu_length(text)) return false;
  const auto* s = bytes_of(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    // Moves i past the whole sequence; `length` keeps it from reading beyond the end, so a text
    // cut short in a sequence gives a negative c.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  if (!fits_icu_length(text)) return std::nullopt;
  std::u32string out;
  const auto* s = bytes_of(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Text longer than INT32_MAX bytes also fails this test; the loop below then copies its
  // well-formed sequences unchanged.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* data = bytes_of(bytes);
  // Decode in pieces ICU can count that end before a lead byte, which never splits a
  // well-formed sequence (at most three continuation bytes follow a lead byte).
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t cut = std::min(bytes.size(), offset + kPiece);
    // data[cut] is the first byte of the next piece. If a four-byte sequence starts at cut - 2,
    // two steps back put all of it in the next piece. `cut > offset + 1` keeps the piece from
    // becoming empty, so the outer loop always advances.
    for (int back = 0; back < 3 && cut < bytes.size() && cut > offset + 1 && (data[cut] & 0xC0) == 0x80;
         ++back) {
      --cut;
    }
    const auto length = static_cast<std::int32_t>(cut - offset);
    std::int32_t i = 0;
    while (i < length) {
      std::int32_t start = i;
      UChar32 c = 0;
      U8_NEXT(data + offset, i, length, c);
      if (c < 0) {
        out.append(kReplacement);
      } else {
        out.append(bytes.substr(offset + static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
    offset = cut;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  if (!fits_icu_length(text)) return text;
  return trim_trailing_white_space(trim_leading_white_space(text));
}

std::string_view trim_trailing_white_space(std::string_view text) {
  if (!fits_icu_length(text)) return text;
  const auto* s = bytes_of(text);
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // Steps `previous` back to the start of the character before `end`. For "x y" followed by
    // U+00A0 and "\n", end drops by one byte, then by two, and stays behind the "y".
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view strip_bom(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a "\n" the line is the whole rest, and a "\r" at its end is kept as content.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool names_equal_ignore_case(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different sizes can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  // The size test must come first: for "toc" and ".toc" the unsigned 3 - 4 would wrap around.
  return text.size() >= suffix.size() && names_equal_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

// On ASCII text the full mappings and the folding change the 26 letters only. Most game paths
// are ASCII, and planning, archive checks and scans map every path they meet, so ICU is left
// for the rest.
std::string to_upper_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = raise(c);
    return out;
  }
  return map_case(text, LetterCase::upper);
}

std::string to_lower_full(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(text, LetterCase::lower);
}

std::string game_name_key(std::string_view name) {
  if (is_ascii(name)) {
    std::string out(name);
    for (char& c : out) c = raise(c);
    return out;
  }
  auto decoded = decode_utf8(name);
  // Returned before any mapping, so even the ASCII letters of such a name keep their case.
  if (!decoded) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char32_t scalar : *decoded) {
    auto c = static_cast<UChar32>(scalar);
    // One code unit, one simple mapping; a BMP letter never maps outside the BMP, and the
    // check keeps it so should a table ever say otherwise.
    if (c <= 0xFFFF) {
      // The simple mapping yields exactly one code point: U+0131 becomes "I", while U+00DF, whose
      // full mapping is "SS", stays as it is.
      const UChar32 upper = u_toupper(c);
      if (upper <= 0xFFFF) c = upper;
    }
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    // This macro checks no bounds; U8_MAX_LENGTH bytes hold any scalar value, and decode_utf8 lets
    // nothing else through.
    U8_APPEND_UNSAFE(bytes, length, c);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return out;
}

bool same_game_name(std::string_view a, std::string_view b) {
  // Identical bytes always give identical keys, so this skips building both without changing the
  // answer.
  if (a == b) return true;
  return game_name_key(a) == game_name_key(b);
}

}  // namespace varnwick
