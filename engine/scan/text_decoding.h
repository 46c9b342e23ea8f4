// Text checks and decoding shared by the installation readers: file contents and tool outputs
// arrive as bytes, and the rules treat them as Unicode text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnwick {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without Unicode White_Space at either end. Stops at the first ill-formed byte.
std::string_view trim_white_space(std::string_view text);

// `text` without any leading U+FEFF (one or several), nothing else.
std::string_view strip_leading_bom(std::string_view text);

// The lines of a tool's output: each ends at "\n", a "\r" right before it is dropped; a last
// piece without "\n" is a line too, an empty rest is not.
std::vector<std::string_view> split_output_lines(std::string_view text);

// Equal lengths and equal bytes with A to Z folded to a to z; nothing else folds.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace varnwick
