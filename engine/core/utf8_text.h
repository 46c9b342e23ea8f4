// UTF-8 text checks shared by the readers of game files: validity, the Unicode White_Space
// trim (ICU's property, never the user's locale) and the lossy form used where a file name
// has to become text.
#pragma once

#include <string>
#include <string_view>

namespace varnwick::utf8 {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// `text` without Unicode White_Space at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view text);

// `text` without any leading U+FEFF (one or several); nothing else is touched.
std::string_view strip_bom(std::string_view text);

// A to Z mapped to a to z; every other byte kept.
std::string ascii_lower(std::string_view text);
// Equal lengths and equal bytes once A to Z are folded.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_iends_with(std::string_view text, std::string_view suffix);

}  // namespace varnwick::utf8
