/*
 * Checks, repairs, trims and splits UTF-8 text, with ICU's macros decoding one code point at a
 * time. Those macros index with signed 32-bit numbers, so longer text is refused, left as it is or
 * decoded in pieces, depending on the function. Trimming, BOM removal and line splitting return
 * views into the caller's buffer, which must outlive them.
 */
#include "engine/scan/text_decoding.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace varnwick {

bool is_valid_utf8(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves i past at least one byte, so the loop ends, and makes c negative for an ill-formed
    // sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Text too long for is_valid_utf8 also takes the slow path below, which copies it unchanged if
  // it is well formed.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // ICU counts in 32-bit lengths: decode in pieces that end before a lead byte, which never
  // splits a well-formed sequence (at most three continuation bytes follow a lead byte).
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t cut = std::min(bytes.size(), offset + kPiece);
    // If the fourth byte of a sequence lies at the cut, three steps back put its lead byte first
    // in the next piece. Keeping cut above offset + 1 leaves each piece at least one byte, so the
    // outer loop advances.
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
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(bytes.substr(offset + static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      }
    }
    offset = cut;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence ends the trimming and stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // Bounded by start, so text of white space only, already used up by the first loop, gives an
    // empty view.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view strip_leading_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

// "a\r\n\nb" gives "a", "" and "b". A final newline adds no empty line, and a "\r" at the end of
// unterminated text is kept.
std::vector<std::string_view> split_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds A to Z only; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace varnwick
