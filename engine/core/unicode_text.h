// The full Unicode upper-case mapping of the root locale, never the user's locale: the form in
// which journal, archive and target paths are compared for the same file in other letter case.
#pragma once

#include <string>
#include <string_view>

namespace varnwick {

// "ß" becomes "SS", "i" becomes "I" whatever the user's language. `text` must be valid UTF-8.
std::string to_upper_full(std::string_view text);

}  // namespace varnwick
