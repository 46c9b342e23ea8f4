#pragma once
// Text handed to the page inside evaluated script source.

#include <string>
#include <string_view>

namespace varnwick::shell {

// A JavaScript string literal (double-quoted) whose value is text. Safe to splice into script
// source whatever the text holds: quotes, backslashes, line terminators (U+2028/U+2029 included)
// and control characters are escaped, and invalid UTF-8 becomes U+FFFD. A lone surrogate in its
// three-byte form (as the page's own texts reach us, see shell_api.h) becomes that surrogate
// again, so that a text of the page comes back to it as it was sent.
std::string js_string_literal(std::string_view text);

}  // namespace varnwick::shell
