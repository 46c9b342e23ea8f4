// Unicode rules that must not depend on the user's locale: UTF-8 validity, the full upper-case
// mapping of the root locale, and White_Space trimming.
#pragma once

#include <string>
#include <string_view>

namespace varnwick {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The full Unicode upper-case mapping of the whole text ("ß" becomes "SS"), independent of the
// user's locale. `text` must be valid UTF-8.
std::string to_upper_full(std::string_view text);

// `text` without the characters of the Unicode White_Space property at both ends. Invalid
// UTF-8 at an end is not white space and stays.
std::string_view trim_white_space(std::string_view text);

}  // namespace varnwick
