/*
 * Converts UTF-8 to UTF-16, upper-cases it there with ICU's root locale and converts back, so the
 * byte length may change.
 */
#include "engine/core/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace varnwick {

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace varnwick
