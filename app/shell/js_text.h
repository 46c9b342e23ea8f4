#pragma once
// Text handed to the page inside evaluated script source.

#include <string>
#include <string_view>

namespace varnwick::shell {

// A JavaScript string literal (double-quoted) whose value is text. Safe to splice into script
// source whatever the text holds: quotes, backslashes, line terminators (U+2028/U+2029 included)
// and control characters are escaped, and invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

}  // namespace varnwick::shell
